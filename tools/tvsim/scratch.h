// The run's scratch folder in the temporary folder, where the machine
// writes its card sink.
#pragma once

#include <filesystem>
#include <string>

namespace tvsim {

// The run's scratch folder in the temporary folder, made fresh under a
// name of its own (never one that may already exist, nothing in it
// adopted): the machine writes its card sink there (TVSIM_OUTPUT); removed
// however the run ends, by one owner: the remover, once the worker has
// ended.
class Scratch {
public:
    Scratch() = default;
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    // Makes the folder tvsim-TAG-XXXXXX (six random characters, made as
    // mkdtemp makes it, its name registered first); false with one line on
    // standard error.
    bool Make(const std::string& tag);
    const std::filesystem::path& Path() const { return m_path; }
    // The card's output, once the machine has shut down.
    std::filesystem::path Sink() const { return m_path / "card-sink.wav"; }

private:
    std::filesystem::path m_path;
};

}  // namespace tvsim
