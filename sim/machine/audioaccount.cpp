// The audio driver's account of the booted machine: the feature scale of
// each audio device, its subdevices (the port installers of the feature
// database) with the interface links registered for them, and those whose
// subdevice is not registered, which wait for their miniport. The machine
// asks as a driver would, through the OS services and the driver core's
// adapter manager, and reads the links from the device-class registry.
#include "machine.h"
#include "machinereg.h"

#include "drvlinks.h"
#include "idrivercore.h"
#include "ntregistry.h"
#include "tvfeatures.h"

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

namespace tvsim {

namespace {

// Three levels are read from this key down: a subkey for each device, below it a subkey for each
// reference, and in that the SymbolicLink value.
const char16_t kAudioInterfaces[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\DeviceClasses\\"
    u"{6994AD04-93EF-11D0-A3CC-00A0C9223196}";
// Indexed by the feature scale, 0 to 4; entry 5, "none", also stands in for any value outside the
// table.
const char* const kScales[] = {"Safe", "Basic", "Typical", "Advance", "CustomPdt", "none"};

// Asks for index 0, 1, 2 and so on until the key reports no more entries, so a key without subkeys
// gives an empty list. The handle stays the caller's to close.
std::vector<std::u16string> SubKeys(HANDLE key)
{
    std::vector<std::u16string> names;
    for (ULONG index = 0;; ++index) {
        // An array of ULONG rather than bytes, so that the structure laid over it is aligned.
        ULONG buffer[256];
        ULONG length = 0;
        auto* info = reinterpret_cast<PKEY_BASIC_INFORMATION>(buffer);
        NTSTATUS status = ZwEnumerateKey(key, index, KeyBasicInformation, info, sizeof(buffer), &length);
        if (status == STATUS_NO_MORE_ENTRIES) break;
        // NameLength counts bytes and the name carries no terminator, so the length must be given:
        // 76 bytes make a name of 38 characters.
        if (NT_SUCCESS(status)) names.emplace_back(info->Name, info->NameLength / sizeof(WCHAR));
    }
    return names;
}

// The "SymbolicLink" texts of every audio interface registered so far.
std::vector<std::string> AudioInterfaceLinks()
{
    std::vector<std::string> links;
    HANDLE root = OpenKey(nullptr, kAudioInterfaces);
    // Without the class key no interface has been registered yet, which is an empty answer and not
    // a failure.
    if (root == nullptr) return links;
    for (const std::u16string& device : SubKeys(root)) {
        HANDLE deviceKey = OpenKey(root, device);
        if (deviceKey == nullptr) continue;
        for (const std::u16string& reference : SubKeys(deviceKey)) {
            HANDLE key = OpenKey(deviceKey, reference);
            if (key == nullptr) continue;
            UNICODE_STRING name;
            RtlInitUnicodeString(&name, u"SymbolicLink");
            // Holds the value's header and its text together; a value for which the query fails
            // adds no link.
            ULONG buffer[160];
            ULONG length = 0;
            auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
            if (NT_SUCCESS(ZwQueryValueKey(key, &name, KeyValuePartialInformation, info, sizeof(buffer), &length)))
                links.push_back(Narrow(reinterpret_cast<const WCHAR*>(info->Data), info->DataLength / 2));
            // Reached whether or not the value was read, so each key opened in the loop is closed
            // before the next one.
            ZwClose(key);
        }
        ZwClose(deviceKey);
    }
    ZwClose(root);
    return links;
}

// Compares the last component of the link with the name, ignoring case. With a link of 10
// characters and a name of 4, index 5 must be a backslash and 6 to 9 must match; the backslash
// keeps "MyWave" from passing for "Wave". The size test comes first because the index would
// otherwise wrap below zero.
bool EndsWithName(const std::string& link, const std::string& name)
{
    if (link.size() <= name.size() || link[link.size() - name.size() - 1] != '\\') return false;
    for (size_t i = 0; i < name.size(); ++i) {
        char a = link[link.size() - name.size() + i], b = name[i];
        // std::tolower takes only unsigned char values and EOF, so a negative char must be cast
        // first.
        if (std::tolower(static_cast<unsigned char>(a)) != std::tolower(static_cast<unsigned char>(b))) return false;
    }
    return true;
}

// The subdevice name of a port installer, or "" for another component.
std::string SubdeviceName(ITvUnknown* component)
{
    ITvFeatureSet* features = nullptr;
    if (FAILED(component->QueryInterface(IID_ITvFeatureSet, reinterpret_cast<void**>(&features))) ||
        features == nullptr)
        return "";
    std::string result;
    GUID first;
    ULONG size = 0;
    // Only the feature at index 0 is looked at: a component that reports another feature first
    // gives "".
    if (SUCCEEDED(features->QuerySupport(0, first, size)) && IsEqualGUID(first, FEATUREUID_SubDeviceName)) {
        // One character longer than the size passed to GetFeature and zeroed, so a name that fills
        // the whole renderer length still ends in a terminator.
        WCHAR name[TV_RENDERER_NAME_CHARS + 1] = {};
        Property_Value_Format value = {sizeof(name) - sizeof(WCHAR), 0, name, 1};
        if (SUCCEEDED(features->GetFeature(FEATUREUID_SubDeviceName, &value)))
            result = Narrow(name, TV_RENDERER_NAME_CHARS);
    }
    // Gives back the reference from QueryInterface; the component's own reference is released by
    // the caller.
    features->Release();
    return result;
}

// Walks the device's renderers and each one's components, matching subdevice names against links
// gathered beforehand. Matches are written at once, the others collected and written last.
void DescribeAudioDevice(ITvAudioDevice* device, const std::vector<std::string>& links, std::ostream& out)
{
    const FEATURESCALE scale = device->GetFeatureScale();
    const _stHardwareInfo* info = device->GetHardwareInfo();
    char identity[64];
    std::snprintf(identity, sizeof(identity), "PCI&VEN_%04lX&DEV_%04lX", static_cast<unsigned long>(info->vendorID),
                  static_cast<unsigned long>(info->deviceID));
    out << "  audio device " << identity << ": " << (SUCCEEDED(device->CheckEnabled()) ? "started" : "stopped")
        << ", feature scale " << scale << " (" << kScales[scale >= 0 && scale <= 5 ? LONG(scale) : 5] << ")\n";
    std::vector<std::string> waiting;
    GUID renderer;
    WCHAR rendererName[TV_RENDERER_NAME_CHARS];
    void* handle = nullptr;
    for (ULONG r = 0; SUCCEEDED(device->EnumRenderers(r, &renderer, rendererName, &handle)); ++r) {
        GUID id;
        ITvUnknown* component = nullptr;
        // The handle filled in by EnumRenderers selects whose components are listed. Each
        // component is released as soon as its name is copied out, before any path that skips it.
        for (ULONG c = 0; SUCCEEDED(device->EnumComponents(handle, c, &id, &component)); ++c) {
            const std::string name = SubdeviceName(component);
            component->Release();
            if (name.empty()) continue;
            bool registered = false;
            // Goes on after a match, so a subdevice registered under several interfaces gets a
            // line for each link.
            for (const std::string& link : links)
                if (EndsWithName(link, name)) {
                    out << "    subdevice " << name << ": " << link << "\n";
                    registered = true;
                }
            if (!registered) waiting.push_back(name);
        }
    }
    for (const std::string& name : waiting) out << "    subdevice " << name << ": waiting for its miniport\n";
}

}  // namespace

bool Machine::StartAudioDriver(std::string* error)
{
    std::u16string key = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\TVAUDNT";
    UNICODE_STRING name;
    // The UNICODE_STRING only points at the characters of `key`, which must therefore live until
    // ZwLoadDriver returns.
    RtlInitUnicodeString(&name, key.c_str());
    NTSTATUS status = ZwLoadDriver(&name);
    // Recorded before the status is judged, so a failed load shows up in Services() too. The 3 is
    // the demand start type, which boot itself does not load.
    services_.push_back({"TVAUDNT", 3, status});
    if (NT_SUCCESS(status)) return true;
    char code[16];
    std::snprintf(code, sizeof(code), "0x%08lX", static_cast<unsigned long>(status));
    if (error != nullptr) *error = std::string("the audio driver does not load, status ") + code;
    return false;
}

// Every reference taken here is given back before the return, and the connection is closed last. A
// failed connect returns early, with nothing to disconnect.
bool Machine::DescribeAudio(std::ostream& out)
{
    IasOSSrv* os = nullptr;
    if (!NT_SUCCESS(OsSrv_SYS_Connect(&os, {4, 0, 0}))) {
        out << "  audio driver: the OS services do not answer\n";
        return false;
    }
    IAdapterMgr* manager = nullptr;
    bool found = false;
    if (SUCCEEDED(os->QueryInterface(IID_IAdapterMgr, reinterpret_cast<void**>(&manager))) && manager != nullptr) {
        // Read once, before the device loop, so every device is matched against the same list.
        const std::vector<std::string> links = AudioInterfaceLinks();
        ITvDevice* device = nullptr;
        for (ULONG i = 0; SUCCEEDED(manager->Enum(i, &device)) && device != nullptr; ++i) {
            ITvAudioDevice* audio = nullptr;
            if (SUCCEEDED(device->QueryInterface(IID_ITvAudioDevice, reinterpret_cast<void**>(&audio)))) {
                DescribeAudioDevice(audio, links, out);
                audio->Release();
                found = true;
            }
            device->Release();
            // Cleared so that the null test in the loop condition judges the next Enum call and
            // not a device already released.
            device = nullptr;
        }
        manager->Release();
    }
    if (!found) out << "  audio driver: no audio device\n";
    os->Release();
    OsSrv_SYS_Disconnect();
    return found;
}

// Makes the same walk as DescribeAudio but stops at the first hardware manager obtained. The
// caller owns the returned reference and must release it.
IhaAudioHwMgr* Machine::CardHwMgr()
{
    IasOSSrv* os = nullptr;
    if (!NT_SUCCESS(OsSrv_SYS_Connect(&os, {4, 0, 0}))) return nullptr;
    IhaAudioHwMgr* hw = nullptr;
    IAdapterMgr* manager = nullptr;
    if (SUCCEEDED(os->QueryInterface(IID_IAdapterMgr, reinterpret_cast<void**>(&manager))) && manager != nullptr) {
        ITvDevice* device = nullptr;
        // `hw` is tested before Enum is called, so no further device reference is taken once a
        // manager is found.
        for (ULONG i = 0; hw == nullptr && SUCCEEDED(manager->Enum(i, &device)) && device != nullptr; ++i) {
            ITvAudioDevice* audio = nullptr;
            if (SUCCEEDED(device->QueryInterface(IID_ITvAudioDevice, reinterpret_cast<void**>(&audio)))) {
                // Whatever a failed call left in `hw` is dropped, so the search goes on and a
                // failed result is never returned.
                if (FAILED(audio->GetAudioHwMgr(&hw))) hw = nullptr;
                audio->Release();
            }
            device->Release();
            device = nullptr;
        }
        manager->Release();
    }
    os->Release();
    OsSrv_SYS_Disconnect();
    return hw;
}

}  // namespace tvsim
