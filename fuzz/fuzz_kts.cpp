// Wavetable set files through the reader: the input is the file, served
// from memory; a set that loads is checked and locked as the engine does.
#include <cstdlib>
#include <cstring>

#include "fuzzharness.h"
#include "kts.h"

namespace {

// The input is not copied, so it must outlive this object. The object itself serves as the file
// handle, and a single position serves every open, which rewinds it.
class MemoryServices : public IKtsServices {
public:
    MemoryServices(const unsigned char* data, size_t size) : data_(data), size_(size) {}

    HRESULT OpenFile(const WCHAR*, ULONG, HANDLE* file) override
    {
        pos_ = 0;
        *file = reinterpret_cast<HANDLE>(this);
        return S_OK;
    }
    void CloseFile(HANDLE) override {}
    // Only whole items are read: with 10 bytes left and an itemSize of 4, two items are copied,
    // the position moves by 8 and the last 2 bytes stay. Dividing instead of multiplying itemSize
    // by count keeps a huge request from overflowing.
    ULONG ReadFile(HANDLE, PVOID buffer, ULONG itemSize, ULONG count) override
    {
        if (itemSize == 0) return 0;
        size_t left = pos_ < size_ ? size_ - pos_ : 0;
        size_t items = left / itemSize < count ? left / itemSize : count;
        std::memcpy(buffer, data_ + pos_, items * itemSize);
        pos_ += items * itemSize;
        return ULONG(items);
    }
    // A target past the end is accepted, and ReadFile then returns 0 items; one before the start
    // fails and leaves the position alone.
    HRESULT SeekFile(HANDLE, LONG offset, ULONG origin) override
    {
        long long base = origin == TVFILEIO_SEEK_SET   ? 0
                         : origin == TVFILEIO_SEEK_CUR ? (long long)pos_
                                                       : (long long)size_;
        long long to = base + offset;
        if (to < 0) return E_FAIL;
        pos_ = size_t(to);
        return S_OK;
    }
    HRESULT GetFileSize(HANDLE, ULONG* size) override
    {
        *size = ULONG(size_);
        return S_OK;
    }
    // The cap keeps sizes taken from a mutated file from exhausting memory, and the extra byte
    // makes a request for 0 bytes a real block. The handle is the zeroed memory's own address.
    HANDLE AllocPages(ULONG size, ULONG) override { return size > (64u << 20) ? nullptr : std::calloc(1, size + 1); }
    HRESULT LockPages(HANDLE) override { return S_OK; }
    void UnlockPages(HANDLE) override {}
    PVOID GetPageVirtAddr(HANDLE run) override { return run; }
    void FreePages(HANDLE run) override { std::free(run); }

private:
    const unsigned char* data_;
    size_t size_;
    size_t pos_ = 0;
};

}  // namespace

void TvFuzzOne(const unsigned char* data, size_t size)
{
    MemoryServices services(data, size);
    KTS kts(&services);
    if (FAILED(kts.LoadKTS(u"\\SystemRoot\\DEFAULT.KTS"))) return;
    tKTSDATA tables;
    if (SUCCEEDED(kts.GetKTSData(&tables))) KtsTablesConsistent(tables);
    kts.LockWaveData();
    kts.UnlockWaveData();
    kts.UnloadKTS();
}
