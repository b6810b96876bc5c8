// The legacy request table: 70 codes, each a handler over a packed input
// record and a reply that starts with a legacy status. The input is copied
// before the reply is written (the two share one buffer); a record shorter
// than its layout, or a reply that does not fit the output, is refused with
// status 0x02; paths must end inside their 256-byte field.
#include <cstring>
#include <new>

#include "wtmsops.h"
#include "wttrace.h"

namespace {

// Built byte by byte because packed records put words at unaligned offsets, such as 30 and 34 in
// the editor's sample record.
ULONG Rd32(const UCHAR* p) { return ULONG(p[0]) | ULONG(p[1]) << 8 | ULONG(p[2]) << 16 | ULONG(p[3]) << 24; }
USHORT Rd16(const UCHAR* p) { return USHORT(p[0] | p[1] << 8); }
void Wr32(UCHAR* p, ULONG v)
{
    for (int i = 0; i < 4; ++i) p[i] = UCHAR(v >> (8 * i));
}
void Wr16(UCHAR* p, USHORT v)
{
    p[0] = UCHAR(v);
    p[1] = UCHAR(v >> 8);
}

// A legacy location word as an ASMIDIINDEX: bank word (bit 15 percussion)
// in the high half, program in the low.
ASMIDIINDEX Location(ULONG word) { return {WtmsWidenBank(USHORT(word >> 16)), word & 0xFFFF}; }
// The inverse of Location. The percussion flag folds back into bit 15, so bank 5 with the flag and
// program 10 gives 0x8005000A.
ULONG LegacyLocation(const ASMIDIINDEX& at)
{
    const ULONG bank = (at.bank & 0x7FFF) | (at.bank & ASMIDI_PERCUSSION ? 0x8000 : 0);
    return bank << 16 | (at.program & 0xFFFF);
}

}  // namespace

// Turns a failed HRESULT into a legacy status by dropping the sign bit and matching the whole
// remainder. 0x8000006A leaves 106 and gives 0x102, while 0x8007000E matches no case and gives
// WTMS_LS_GENERAL.
ULONG WtmsTranslateComErr(HRESULT hr)
{
    // A success has no translation and would come out as a general error, so callers test the
    // result before they call.
    if (hr >= 0) return WTMS_LS_GENERAL;
    switch (ULONG(hr) & 0x7FFFFFFF) {
    // Reached only by 0x80000000, since a plain 0 has already returned above.
    case 0:
        return 0;
    case 106:
        return 0x102;
    case 107:
        return 0x103;
    case 108:
        return 0x110;
    case 109:
        return 0x101;
    case 111:
    case 201:
    case 202:
    case 203:
        return 0x02;
    case 112:
    case 114:
    case 404:
    case 405:
        return 0x41;
    case 113:
        return 0x90;
    case 116:
    case 205:
        return 0x40;
    case 119:
    case 204:
        return 0x30;
    case 120:
        return 0x60;
    case 121:
        return 0x70;
    case 122:
        return 0x120;
    case 401:
    case 402:
    case 403:
        return 0x01;
    default:
        return WTMS_LS_GENERAL;
    }
}

namespace {

// One legacy request: the copied input, the reply and what was written.
struct Call {
    // In a dispatched request this is the copy made by Legacy, so a handler may still read its
    // input after it has begun the reply.
    const UCHAR* in;
    ULONG inLength;
    UCHAR* out;
    ULONG outLength;
    ULONG* returned;
    const WtmsCaller& caller;

    // Most records begin with the space handle. Handlers whose record begins with something else
    // read c.in directly. The record length in kTable must be at least 4 for this to stay inside
    // the input.
    ULONG Handle() const { return Rd32(in); }
    bool Fits(ULONG bytes) const { return bytes <= outLength; }
    // The reply: status and bytes (the status word is always there: the
    // table checked 4 bytes of room).
    HRESULT Reply(ULONG status, ULONG bytes = 4, HRESULT hr = S_OK)
    {
        Wr32(out, status);
        *returned = bytes;
        // The legacy status travels in the reply, while hr is what Legacy returns. Most refusals
        // therefore leave hr at S_OK and speak only through the status word.
        return hr;
    }
    HRESULT Word(ULONG status, ULONG value, HRESULT hr = S_OK)
    {
        // With 4 to 7 bytes of room the value is left out, and the answer becomes a refusal with
        // S_OK, whatever status and hr were passed in.
        if (!Fits(8)) return Reply(WTMS_LS_REFUSED);
        Wr32(out + 4, value);
        return Reply(status, 8, hr);
    }
    // status, then prefix bytes already written at out + 4, then the text.
    HRESULT Text(ULONG prefix, const char* text)
    {
        // The terminator is counted. With a prefix of 4 and the text "abc", n is 4, the text lands
        // at byte 8 and the reply is 12 bytes long.
        const ULONG n = ULONG(std::strlen(text)) + 1;
        // This test comes after the caller has written its prefix, so a caller with a prefix must
        // check the room for that part itself.
        if (!Fits(4 + prefix + n)) return Reply(WTMS_LS_REFUSED);
        std::memcpy(out + 4 + prefix, text, n);
        return Reply(WTMS_LS_OK, 4 + prefix + n);
    }
    // A 256-byte path field at offset, in the platform form.
    bool Path(ULONG at, TVCHAR* path) const
    {
        // The length is tested first, so WtmsPathIn is not handed a field that runs past the end
        // of the copied input.
        return inLength >= at + WTMS_LEGACY_PATH_BYTES &&
               WtmsPathIn(reinterpret_cast<const char*>(in + at), WTMS_LEGACY_PATH_BYTES, path, WTMS_PATH_CHARS);
    }
    bool Bank(ULONG at, ULONG* slot) const
    {
        // Resolves the id at this offset to a slot, with the kind fixed to WTID_BANK. On failure
        // *slot is left as it was, so callers must test the result before they use it.
        ULONG_PTR word = 0;
        if (!caller.In(Rd32(in + at), WTID_BANK, &word)) return false;
        *slot = ULONG(word);
        return true;
    }
};

typedef HRESULT (*Handler)(Call& c);

// The address passed on is that of this function's own parameter, which ends when the call
// returns.
void Notify(ULONG kind, ULONG handle) { CBNotifyParamChange(kind, &handle); }

// ---- Helpers shared by handlers ---------------------------------------------------------------

// A load of a file as a bank, preset or waveform into the space.
// In the replace mode (1) the load fills the slot being replaced, which
// stays whatever the load gives.
HRESULT LoadFile(Call& c, WtmsSpaceScope& scope, TVCHAR* path, ULONG type, USHORT index, const ASMIDIINDEX& where,
                 const ASMIDIINDEX* inFile, ULONG* object, ULONG mode = 0)
{
    // location and locator are local copies because the properties carry pointers to them. They
    // have to live until ParseAndDownloadObject returns, and the caller's const values stay
    // untouched.
    _wtmidiinstancelist_tag* node = scope.Node();
    ASMIDIINDEX location = where;
    ASMIDIINDEX locator = inFile != nullptr ? *inFile : ASMIDIINDEX{0, 0};
    ASSPOBJECTPROPERTIES properties{};
    properties.objectType = type;
    properties.sourceKind = ASSP_SOURCE_FILE;
    properties.source = path;
    properties.location = &location;
    properties.locator = inFile != nullptr ? reinterpret_cast<ULONG_PTR>(&locator) : 0;
    // Mode and index are set on the node before the load reads them. Clearing the mode is left to
    // the caller, which must do it after a failed load as well.
    g_pWTMSClass->SetBankMode(node, mode);
    g_pWTMSClass->SetBankIdx(node, index);
    *object = 0;
    const HRESULT hr = scope.Device()->ParseAndDownloadObject(&properties, c.Handle(), object);
    if (hr < 0 && mode == 1) {
        *object = 0;
    } else if (hr < 0) {
        // A failed load may leave a slot behind. It is removed by the handle the load reported or,
        // if that is 0, by the node's loadHandle0.
        g_pWTMSClass->RemoveBankInfo(node, *object != 0 ? *object : node->loadHandle0);
        *object = 0;
    }
    return hr;
}

// The property query of a bank (type 0) or preset (1) at a location; the
// name and the path (narrowed) and the preset's own location.
bool QueryProperties(WtmsSpaceScope& scope, ULONG handle, ULONG type, const ASMIDIINDEX& at, char* name, char* path,
                     ASMIDIINDEX* own)
{
    TVCHAR wide[WTMS_PATH_CHARS] = {};
    ASMIDIINDEX location = at;
    ASMIDIINDEX locator = {};
    // Emptied first, so that a query which writes no name still leaves a terminated string.
    name[0] = 0;
    ASSPOBJECTPROPERTIES properties{};
    properties.objectType = type;
    properties.sourceKind = ASSP_SOURCE_COMMITTED;
    properties.name = name;
    properties.source = wide;
    properties.location = &location;
    properties.locator = reinterpret_cast<ULONG_PTR>(&locator);
    // wide, location and locator are all written or read through pointers in the properties, so
    // their values count only once this call has succeeded.
    if (scope.Device()->GetObjectProperties(&properties, handle) < 0) return false;
    if (own != nullptr) *own = locator;
    // A caller that wants no path gets true at once. A wanted path that came back empty is also a
    // success with an empty string; only a path that cannot be narrowed turns the result to false.
    return path == nullptr || wide[0] == 0 ? (path != nullptr ? (path[0] = 0, true) : true)
                                           : WtmsPathOut(wide, path, WTMS_PATH_CHARS);
}

void FreeNavList(ULONG_PTR word)
{
    // HLXNavInit registers this as the release routine of a list's id, so a list the client never
    // terminated ends when its owner closes. The word is the list pointer itself.
    if (g_pWTMSClass != nullptr) g_pWTMSClass->NavTerminate(reinterpret_cast<QFObjectInfoList*>(word));
}

// ---- Handlers ---------------------------------------------------------------------------------

HRESULT HLXInit(Call& c)
{
    // Legacy has already called PostBootInit for this code, where m_system is set, by the time
    // this runs.
    if (g_pWTSmplMgr != nullptr && g_pWTSmplMgr->IsDeferred()) g_pWTSmplMgr->PlaceDeferredSamples(nullptr, nullptr);
    return c.Reply(0);
}

HRESULT HLXTerminate(Call& c) { return c.Reply(0); }

HRESULT HLXGetVersion(Call& c)
{
    if (!c.Fits(8)) return c.Reply(WTMS_LS_REFUSED);
    Wr16(c.out + 4, 3);
    Wr16(c.out + 6, 0);
    return c.Reply(0, 8);
}

HRESULT HLXClose(Call& c)
{
    // Nothing is torn down here; the reply only tells whether the handle is known. Two codes in
    // the table lead to this handler.
    return c.Reply(g_pWTMSClass->QueryMidiWTDev(c.Handle(), nullptr) ? WTMS_LS_OK : WTMS_LS_INSTANCE);
}

HRESULT HLXQuerySynthSupport(Call& c)
{
    ULONG names = 0;
    for (const auto& n : kWtmsEmulationNames) names += ULONG(std::strlen(n)) + 1;
    // The 11 bytes are the status (4), a count (2), a length (4) and the closing zero (1). names
    // already includes each string's own terminator.
    if (!c.Fits(11 + names)) return c.Reply(WTMS_LS_REFUSED);
    Wr16(c.out + 4, 5);
    // The length word covers the strings and the closing zero. If the strings take 40 bytes it
    // holds 41, and the whole reply is 51 bytes.
    Wr32(c.out + 6, names + 1);
    ULONG at = 10;
    for (const auto& n : kWtmsEmulationNames) {
        const ULONG len = ULONG(std::strlen(n)) + 1;
        std::memcpy(c.out + at, n, len);
        at += len;
    }
    c.out[at] = 0;
    return c.Reply(0, 11 + names);
}

HRESULT HLXSelectSynthEmulation(Call& c)
{
    // Handlers open a scope on the handle and test Ok before they touch Node, Device, Record or
    // Space. A failed scope is answered with WTMS_LS_INSTANCE.
    WtmsSpaceScope scope(c.Handle());
    if (!scope.Ok()) return c.Reply(WTMS_LS_INSTANCE);
    const USHORT emulation = Rd16(c.in + 4);
    // The range is tested before the device is asked, so a value past the last known mode never
    // reaches SetMIDISynthMode.
    if (emulation > WTMS_SYNTH_USER_GM_OFF || scope.Device()->SetMIDISynthMode(c.Handle(), emulation) < 0)
        return c.Reply(WTMS_LS_EMULATION);
    // Sent only after the change has taken hold; the failure path above returns without telling
    // anyone.
    Notify(WTMS_CHANGE_SYNTHMODE, c.Handle());
    return c.Reply(0);
}

HRESULT HLXGetSynthEmulation(Call& c)
{
    WtmsSpaceScope scope(c.Handle());
    if (!scope.Ok()) return c.Reply(WTMS_LS_INSTANCE);
    const ULONG mode = scope.Node()->synthMode;
    // The mode indexes the name table below, so it is bounded first. The 6 bytes cover the status
    // and the 16-bit mode, which is written before Text checks the rest.
    if (mode > WTMS_SYNTH_USER_GM_OFF || !c.Fits(6)) return c.Reply(WTMS_LS_REFUSED);
    Wr16(c.out + 4, USHORT(mode));
    return c.Text(2, kWtmsEmulationNames[mode]);
}

HRESULT HLXLoadBank(Call& c)
{
    TVCHAR path[WTMS_PATH_CHARS];
    const USHORT index = Rd16(c.in + 4);
    // The path is checked before the scope is opened, so a malformed record is refused even when
    // the handle is bad too.
    if (!c.Path(6, path)) return c.Reply(WTMS_LS_REFUSED);
    WtmsSpaceScope scope(c.Handle());
    if (!scope.Ok()) return c.Word(WTMS_LS_INSTANCE, 0);
    ULONG object = 0;
    const HRESULT hr = LoadFile(c, scope, path, ASSP_BANK, index, {index, 0}, nullptr, &object);
    _wtmidiinstancelist_tag* node = scope.Node();
    // Applies only when the load went into bank 0 and the space is in the user mode with GM off; a
    // load into another bank leaves the synth mode alone.
    if (hr >= 0 && node->synthMode == WTMS_SYNTH_USER_GM_OFF && index == 0) g_pWTMSClass->SetMidiGMOffSynthMode(node);
    // Undoes the mode set by LoadFile, and stands before the failure return so that both outcomes
    // pass through it.
    g_pWTMSClass->ClearBankMode(node, 0);
    // Here the HRESULT goes back along with the translated status. The preset and waveform loads
    // return S_OK in the same case.
    if (hr < 0) return c.Word(WtmsTranslateComErr(hr), 0, hr);
    // The client gets what Out returns for the slot, and later requests bring it back through
    // Call::Bank.
    c.Word(0, c.caller.Out(object, WTID_BANK));
    Notify(WTMS_CHANGE_BANKS, c.Handle());
    return hr;
}

// Unloads a slot as a whole (mode 0), removing it.
ULONG UnloadSlot(WtmsSpaceScope& scope, ULONG handle, ULONG slot, ULONG mode)
{
    g_pWTMSClass->SetBankMode(scope.Node(), mode);
    ULONG status = WTMS_LS_BANK;
    // The record of the slot goes only after the device has unloaded it. If the unload fails, the
    // second call is skipped, the slot stays listed and the status remains WTMS_LS_BANK.
    if (scope.Device()->UnloadObject(handle, slot) >= 0 && g_pWTMSClass->RemoveBankInfo(scope.Node(), slot)) status = 0;
    g_pWTMSClass->ClearBankMode(scope.Node(), mode);
    return status;
}

HRESULT HLXUnLoadBank(Call& c)
{
    WtmsSpaceScope scope(c.Handle());
    if (!scope.Ok()) return c.Reply(WTMS_LS_INSTANCE);
    ULONG slot = 0;
    // An id that does not resolve gives the same status as a failed unload, and UnloadSlot is not
    // called for it.
    const ULONG status = c.Bank(4, &slot) ? UnloadSlot(scope, c.Handle(), slot, 0) : WTMS_LS_BANK;
    if (status == 0) Notify(WTMS_CHANGE_BANKS, c.Handle());
    return c.Reply(status);
}

HRESULT HLXClearBank(Call& c)
{
    WtmsSpaceScope scope(c.Handle());
    if (!scope.Ok()) return c.Reply(WTMS_LS_INSTANCE);
    ULONG slot = 0;
    ULONG status = WTMS_LS_BANK;
    // Unlike HLXUnLoadBank, the slot is found from the bank number in the record, not from an id
    // the client holds.
    if (g_pWTMSClass->QueryBankUsed(scope.Node(), Rd16(c.in + 4), &slot))
        status = UnloadSlot(scope, c.Handle(), slot, 0);
    if (status == 0) Notify(WTMS_CHANGE_BANKS, c.Handle());
    return c.Reply(status);
}

HRESULT HLXReplaceBank(Call& c)
{
    TVCHAR path[WTMS_PATH_CHARS];
    if (!c.Path(10, path)) return c.Reply(WTMS_LS_REFUSED);
    const USHORT index = Rd16(c.in + 8);
    WtmsSpaceScope scope(c.Handle());
    if (!scope.Ok()) return c.Reply(WTMS_LS_INSTANCE);
    _wtmidiinstancelist_tag* node = scope.Node();
    ULONG old = 0;
    wtmanMIDIPresetObject first{};
    // Everything that can be refused is refused before the old bank is touched. A bank that came
    // from memory has no file to be loaded from again, so it cannot be replaced.
    if (!c.Bank(4, &old) || !g_pWTMSClass->GetFirstPreset(node, old, &first) || first.preset == nullptr ||
        first.preset->properties.sourceKind == ASSP_SOURCE_MEMORY)
        return c.Reply(WTMS_LS_BANK);
    // The old bank's path as it was loaded, to load it again if need be:
    // its presets then answer to that path as before.
    TVCHAR oldPath[WTMS_PATH_CHARS];
    // Copied now because the preset that owns this string goes away with the unload below.
    if (!WtmsCopyPath(oldPath, WTMS_PATH_CHARS, static_cast<const TVCHAR*>(first.preset->properties.source)))
        return c.Reply(WTMS_LS_BANK);
    // The replace fills the old slot: its handle, as the editor and the
    // clients hold it, names the new bank afterwards.
    g_pWTMSClass->SetBankMode(node, 1);
    g_pWTMSClass->SetLoadHandle(node, old);
    g_pWTMSClass->SetReplaceBankMode(node, old);
    // From here on each way out runs through this, so that neither the replace mode nor bank mode
    // 1 stays set on the node.
    auto end = [&](ULONG status) {
        g_pWTMSClass->ClearReplaceBankMode(node);
        g_pWTMSClass->ClearBankMode(node, 1);
        return c.Reply(status);
    };
    // The old bank is unloaded before the loaded size is read further down. If the unload fails,
    // no new load is tried.
    if (scope.Device()->UnloadObject(c.Handle(), old) < 0) return end(WTMS_LS_GENERAL);
    // Room for the new file: one loaded nowhere must fit the free cache.
    char narrow[WTMS_PATH_CHARS];
    // Both paths are brought to the narrow form so that strcmp can compare them. If the new path
    // cannot be narrowed it counts as loaded nowhere, and the size check applies.
    const bool loadedSomewhere =
        WtmsPathOut(path, narrow, sizeof(narrow)) && g_pWTMSClass->AnyLoadedPreset([&](const ASPRESETOBJECT* p) {
            char other[WTMS_PATH_CHARS];
            // For a memory source the pointer is not a path, so it is ruled out before it is
            // converted.
            return p->properties.sourceKind != ASSP_SOURCE_MEMORY &&
                   WtmsPathOut(static_cast<const TVCHAR*>(p->properties.source), other, sizeof(other)) &&
                   std::strcmp(other, narrow) == 0;
        });
    ULONG status = 0, size = 0, loaded = 0;
    // A size that cannot be read, or is 0, skips the check and leaves the decision to the load
    // itself.
    if (!loadedSomewhere && g_pWTMSClass->QueryBankFileSize(path, &size) && size != 0) {
        g_pWTMSClass->QueryLoadedSmplSize(&loaded);
        const ULONG cache = scope.Record()->cacheSize;
        // Written as a subtraction because loaded + size could wrap, with the first test keeping
        // the subtraction from going below zero. With a cache of 100 and 60 loaded, 40 are free,
        // so a size of 50 is refused and 40 passes.
        if (loaded > cache || size > cache - loaded) status = WTMS_LS_MEMORY;
    }
    ULONG object = 0;
    if (status == 0) {
        // Mode 1 makes LoadFile keep the slot even when the load fails, so that the old bank can
        // return to it.
        const HRESULT hr = LoadFile(c, scope, path, ASSP_BANK, index, {index, 0}, nullptr, &object, 1);
        if (hr < 0) status = WtmsTranslateComErr(hr);
    }
    if (status != 0) {
        // The old bank comes back from where it was loaded, into its slot;
        // a slot left empty goes.
        ULONG back = 0;
        // The client still gets the status of the first failure; the outcome of this second load
        // only decides whether the slot stays.
        const HRESULT hr = LoadFile(c, scope, oldPath, ASSP_BANK, index, {index, 0}, nullptr, &back, 1);
        if (hr < 0) {
            WtTrace("HLXReplaceBank: the old bank could not be loaded again");
            g_pWTMSClass->RemoveBankInfo(node, old);
        }
        return end(status);
    }
    // The modes are cleared before the notification, so a client that reacts to it finds the node
    // in its normal state.
    end(0);
    Notify(WTMS_CHANGE_BANKS, c.Handle());
    return S_OK;
}

HRESULT HLXGetBankDescriptor(Call& c)
{
    WtmsSpaceScope scope(c.Handle());
    if (!scope.Ok()) return c.Reply(WTMS_LS_INSTANCE);
    char name[WTMS_NAME_BYTES];
    // No path is asked for, so the query cannot fail on narrowing one.
    if (!QueryProperties(scope, c.Handle(), ASSP_BANK, {WtmsWidenBank(Rd16(c.in + 4)), 0}, name, nullptr, nullptr))
        return c.Reply(WTMS_LS_GENERAL);
    return c.Text(0, name);
}

HRESULT HLXGetBankPathName(Call& c)
{
    WtmsSpaceScope scope(c.Handle());
    if (!scope.Ok()) return c.Reply(WTMS_LS_INSTANCE);
    char name[WTMS_NAME_BYTES], path[WTMS_PATH_CHARS];
    if (!QueryProperties(scope, c.Handle(), ASSP_BANK, {WtmsWidenBank(Rd16(c.in + 4)), 0}, name, path, nullptr))
        return c.Reply(WTMS_LS_GENERAL);
    return c.Text(0, path);
}

HRESULT HLXIsMIDIBankUsed(Call& c)
{
    WtmsSpaceScope scope(c.Handle());
    if (!scope.Ok()) return c.Reply(WTMS_LS_INSTANCE);
    USHORT index = 0;
    if (!g_pWTMSClass->QueryIsMIDIBankUsed(scope.Node(), Rd16(c.in + 4), &index)) return c.Reply(WTMS_LS_BANK);
    // Checked after the query, so an unused bank is reported as such even to a caller with too
    // little room.
    if (!c.Fits(6)) return c.Reply(WTMS_LS_REFUSED);
    Wr16(c.out + 4, index);
    return c.Reply(0, 6);
}

// The first preset of a bank by handle: its bank name or its path.
HRESULT BankFirstPreset(Call& c, bool path)
{
    WtmsSpaceScope scope(c.Handle());
    if (!scope.Ok()) return c.Reply(WTMS_LS_INSTANCE);
    ULONG slot = 0;
    wtmanMIDIPresetObject first{};
    if (!c.Bank(4, &slot) || !g_pWTMSClass->GetFirstPreset(scope.Node(), slot, &first) || first.preset == nullptr)
        return c.Reply(WTMS_LS_BANK);
    char text[WTMS_PATH_CHARS];
    if (path) {
        // The same two cases as in HLXReplaceBank: a bank from memory has no path to give, and a
        // path that cannot be narrowed is not answered in part.
        if (first.preset->properties.sourceKind == ASSP_SOURCE_MEMORY ||
            !WtmsPathOut(static_cast<const TVCHAR*>(first.preset->properties.source), text, sizeof(text)))
            return c.Reply(WTMS_LS_BANK);
        return c.Text(0, text);
    }
    WtmsCopyText(text, sizeof(text), first.preset->bankName);
    // The name reply carries a zero 16-bit word before the text and the path reply does not. Its
    // room is checked here because Text looks only after the prefix is written.
    if (!c.Fits(6)) return c.Reply(WTMS_LS_REFUSED);
    Wr16(c.out + 4, 0);
    return c.Text(2, text);
}

HRESULT HLXGetBankName(Call& c) { return BankFirstPreset(c, false); }
HRESULT HLXGetBankPathByHandle(Call& c) { return BankFirstPreset(c, true); }

HRESULT HLXLoadPreset(Call& c)
{
    TVCHAR path[WTMS_PATH_CHARS];
    if (!c.Path(12, path)) return c.Reply(WTMS_LS_REFUSED);
    WtmsSpaceScope scope(c.Handle());
    if (!scope.Ok()) return c.Word(WTMS_LS_INSTANCE, 0);
    const ULONG source = Rd32(c.in + 4), destination = Rd32(c.in + 8);
    // The first word names the preset's place in the file, the second its place in the space.
    // 0x00020005 stands for bank 2, program 5.
    const ASMIDIINDEX inFile = Location(source);
    ULONG object = 0;
    const HRESULT hr =
        LoadFile(c, scope, path, ASSP_PRESET, USHORT(destination >> 16), Location(destination), &inFile, &object);
    g_pWTMSClass->ClearBankMode(scope.Node(), 0);
    // The failure is told by the status alone; no HRESULT is passed on, so the request itself
    // succeeds.
    if (hr < 0) return c.Word(WtmsTranslateComErr(hr), 0);
    c.Word(0, c.caller.Out(object, WTID_BANK));
    Notify(WTMS_CHANGE_PRESETS, c.Handle());
    return S_OK;
}

HRESULT HLXLoadWaveForm(Call& c)
{
    TVCHAR path[WTMS_PATH_CHARS];
    if (!c.Path(8, path)) return c.Reply(WTMS_LS_REFUSED);
    WtmsSpaceScope scope(c.Handle());
    if (!scope.Ok()) return c.Word(WTMS_LS_INSTANCE, 0);
    const ULONG location = Rd32(c.in + 4);
    ULONG object = 0;
    // The high half is used as the bank without widening: 0x00010020 is bank 1, program 32. No
    // place in the file is given, so LoadFile leaves the locator at 0.
    const HRESULT hr = LoadFile(c, scope, path, ASSP_PRESET, USHORT(location >> 16),
                                {location >> 16, location & 0xFFFF}, nullptr, &object);
    g_pWTMSClass->ClearBankMode(scope.Node(), 0);
    if (hr < 0) return c.Word(WtmsTranslateComErr(hr), 0);
    c.Word(0, c.caller.Out(object, WTID_BANK));
    Notify(WTMS_CHANGE_PRESETS, c.Handle());
    return S_OK;
}

// Unloads what one location holds (mode 0).
HRESULT ClearLocation(Call& c, const ASMIDIINDEX& at, ULONG failure)
{
    WtmsSpaceScope scope(c.Handle());
    if (!scope.Ok()) return c.Reply(WTMS_LS_INSTANCE);
    // A local copy, because the device takes a pointer that is not const.
    ASMIDIINDEX location = at;
    g_pWTMSClass->SetBankMode(scope.Node(), 0);
    const HRESULT hr = scope.Device()->UnloadMIDISpaceLocation(c.Handle(), &location);
    // Cleared before the result is tested, so that a failed unload does not leave the node in the
    // mode.
    g_pWTMSClass->ClearBankMode(scope.Node(), 0);
    // The caller chooses the failure status, so presets and waveforms share this path and still
    // report their own error.
    if (hr < 0) return c.Reply(failure);
    Notify(WTMS_CHANGE_PRESETS, c.Handle());
    return c.Reply(0);
}

HRESULT HLXClearPreset(Call& c) { return ClearLocation(c, Location(Rd32(c.in + 4)), WTMS_LS_PRESETCLEAR); }
HRESULT HLXDeletePreset(Call& c)
{
    // The place comes as two 16-bit words, bank at 8 and program at 10, not as one packed word as
    // in HLXClearPreset.
    return ClearLocation(c, {WtmsWidenBank(Rd16(c.in + 8)), Rd16(c.in + 10)}, WTMS_LS_PRESETCLEAR);
}
HRESULT HLXClearWaveForm(Call& c) { return ClearLocation(c, {0, Rd16(c.in + 6)}, WTMS_LS_WAVEFORM); }

HRESULT HLXGetPresetDescriptor(Call& c)
{
    WtmsSpaceScope scope(c.Handle());
    if (!scope.Ok()) return c.Reply(WTMS_LS_INSTANCE);
    char name[WTMS_NAME_BYTES];
    if (!QueryProperties(scope, c.Handle(), ASSP_PRESET, Location(Rd32(c.in + 4)), name, nullptr, nullptr))
        return c.Reply(WTMS_LS_PRESET);
    return c.Text(0, name);
}

HRESULT HLXGetPresetPathName(Call& c)
{
    WtmsSpaceScope scope(c.Handle());
    if (!scope.Ok()) return c.Reply(WTMS_LS_INSTANCE);
    char name[WTMS_NAME_BYTES], path[WTMS_PATH_CHARS];
    ASMIDIINDEX own = {};
    // The locator the query fills comes back in own and goes out ahead of the path, packed again
    // by LegacyLocation.
    if (!QueryProperties(scope, c.Handle(), ASSP_PRESET, Location(Rd32(c.in + 4)), name, path, &own))
        return c.Reply(WTMS_LS_PRESET);
    // The 4-byte location is written before Text tests the room, so it needs a check of its own.
    if (!c.Fits(8)) return c.Reply(WTMS_LS_REFUSED);
    Wr32(c.out + 4, LegacyLocation(own));
    return c.Text(4, path);
}

HRESULT HLXGetPresetName(Call& c)
{
    WtmsSpaceScope scope(c.Handle());
    if (!scope.Ok()) return c.Reply(WTMS_LS_INSTANCE);
    ULONG slot = 0;
    char name[50];
    const ASMIDIINDEX at = {WtmsWidenBank(Rd16(c.in + 8)), Rd16(c.in + 10)};
    // Looks only inside the slot the id names, whereas HLXGetTopPresetName asks by location alone
    // and learns the slot from the answer.
    if (!c.Bank(4, &slot) || !g_pWTMSClass->QueryPresetObjName(scope.Node(), slot, &at, name, sizeof(name)))
        return c.Reply(WTMS_LS_PRESET);
    return c.Text(0, name);
}

HRESULT HLXGetTopPresetName(Call& c)
{
    WtmsSpaceScope scope(c.Handle());
    if (!scope.Ok()) return c.Reply(WTMS_LS_INSTANCE);
    char name[WTMS_NAME_BYTES] = {};
    TVCHAR path[WTMS_PATH_CHARS] = {};
    ASMIDIINDEX location = {WtmsWidenBank(Rd16(c.in + 4)), Rd16(c.in + 6)};
    ASMIDIINDEX own = {};
    // Filled much as QueryProperties fills its record, but passed to a query that also yields the
    // slot. own is only a place for the locator and does not reach the reply.
    ASSPOBJECTPROPERTIES query{};
    query.objectType = ASSP_PRESET;
    query.sourceKind = ASSP_SOURCE_COMMITTED;
    query.name = name;
    query.source = path;
    query.location = &location;
    query.locator = reinterpret_cast<ULONG_PTR>(&own);
    ULONG slot = 0;
    if (!g_pWTMSClass->QueryPresetByObjProps(scope.Node(), &query, &slot)) return c.Reply(WTMS_LS_PRESET);
    if (!c.Fits(8)) return c.Reply(WTMS_LS_REFUSED);
    Wr32(c.out + 4, c.caller.Out(slot, WTID_BANK));
    return c.Text(4, name);
}

HRESULT HLXSetSampleLockMethod(Call& c)
{
    WtmsSpaceScope scope(c.Handle());
    if (!scope.Ok()) return c.Reply(WTMS_LS_INSTANCE);
    const ULONG method = Rd32(c.in + 4), size = Rd32(c.in + 8);
    ULONG loaded = 0;
    g_pWTMSClass->QueryLoadedSmplSize(&loaded);
    // The cache may not be set below what is loaded already: with 8 MB loaded, a request for 4 MB
    // is refused and one for 8 MB goes on.
    if (size < loaded) return c.Reply(WTMS_LS_GENERAL);
    // Method 2 selects the dynamic cache and every other value the static one. The test is against
    // S_OK, so another success code is refused as well.
    if (scope.Device()->SetCacheMode(method == 2 ? ASSP_CACHE_DYNAMIC : ASSP_CACHE_STATIC) != S_OK)
        return c.Reply(WTMS_LS_REFUSED);
    // The size is set only after the device has accepted the mode, so a refused request leaves the
    // old size in force.
    g_pWTMSClass->SetWTDevCacheSize(scope.Device(), size);
    Notify(WTMS_CHANGE_CACHE, c.Handle());
    return c.Reply(0);
}

HRESULT HLXGetSampleLockMethod(Call& c)
{
    WtmsSpaceScope scope(c.Handle());
    if (!scope.Ok()) return c.Reply(WTMS_LS_INSTANCE);
    if (!c.Fits(12)) return c.Reply(WTMS_LS_REFUSED);
    // The reverse of the mapping in HLXSetSampleLockMethod: 2 for dynamic, 1 for anything else.
    Wr32(c.out + 4, scope.Record()->cacheMode == ASSP_CACHE_DYNAMIC ? 2 : 1);
    Wr32(c.out + 8, scope.Record()->cacheSize);
    return c.Reply(0, 12);
}

HRESULT HLXQueryStaticMemSize(Call& c)
{
    WtmsSpaceScope scope(c.Handle());
    if (!scope.Ok()) return c.Reply(WTMS_LS_INSTANCE);
    if (!c.Fits(12)) return c.Reply(WTMS_LS_REFUSED);
    ULONG loaded = 0;
    g_pWTMSClass->QueryLoadedSmplSize(&loaded);
    Wr32(c.out + 4, scope.Record()->cacheSize);
    Wr32(c.out + 8, loaded);
    return c.Reply(0, 12);
}

HRESULT HLXQueryLoadedSmplSize(Call& c)
{
    // The handle is only checked for being known. The size query takes no space, so the answer
    // does not depend on which valid handle was given.
    if (!g_pWTMSClass->QueryMidiWTDev(c.Handle(), nullptr)) return c.Reply(WTMS_LS_INSTANCE);
    ULONG loaded = 0;
    g_pWTMSClass->QueryLoadedSmplSize(&loaded);
    return c.Word(0, loaded);
}

HRESULT HLXIsMemoryAvailable(Call& c)
{
    // The first word of this record is the amount asked about, not a space handle, so no scope is
    // opened.
    if (g_pWTMSClass->QueryIsMemAvailable(Rd32(c.in))) return c.Reply(0);
    // The one query here that reports its negative answer twice, as a legacy status and as a
    // failing HRESULT.
    return c.Reply(WTMS_LS_MEMORY, 4, E_OUTOFMEMORY);
}

HRESULT HLXIsFileBankLoaded(Call& c)
{
    TVCHAR wide[WTMS_PATH_CHARS];
    char wanted[WTMS_PATH_CHARS];
    if (!c.Path(0, wide) || !WtmsPathOut(wide, wanted, sizeof(wanted))) return c.Reply(WTMS_LS_REFUSED);
    // Every space, every slot: the bank's path as the space answers it.
    ULONG handles[64];
    ULONG count = 0;
    // The handles are gathered first and the scopes opened afterwards, so none is opened from
    // inside the walk. The count test keeps the walk within the array.
    g_pWTMSClass->ForEachSpace([&](_wtmidiinstancelist_tag* n) {
        if (count < 64) handles[count++] = n->handle;
        return true;
    });
    for (ULONG i = 0; i < count; ++i) {
        WtmsSpaceScope scope(handles[i]);
        // A space may have closed since its handle was noted, so a failed scope is passed over and
        // does not end the search.
        if (!scope.Ok()) continue;
        for (WTBankSlot* s = scope.Node()->slots; s != nullptr; s = s->next) {
            char name[WTMS_NAME_BYTES], path[WTMS_PATH_CHARS];
            // path is compared only if the query succeeded, since a failed query may leave it
            // unset.
            if (QueryProperties(scope, handles[i], ASSP_BANK, {s->index, 0}, name, path, nullptr) &&
                std::strcmp(path, wanted) == 0)
                return c.Reply(0);
        }
    }
    return c.Reply(WTMS_LS_NOTLOADED);
}

HRESULT HLXGetFirstInstance(Call& c)
{
    ULONG handle = 0;
    // The walk is not stopped, so the handle kept is that of the last space visited.
    // HLXGetNextInstance then goes backwards from there.
    g_pWTMSClass->ForEachSpace([&](_wtmidiinstancelist_tag* n) {
        handle = n->handle;
        return true;
    });
    return c.Word(handle != 0 ? ULONG(WTMS_LS_OK) : ULONG(WTMS_LS_ENDOFINSTANCES), handle);
}

HRESULT HLXGetNextInstance(Call& c)
{
    const ULONG current = Rd32(c.in);
    ULONG previous = 0, found = 0;
    g_pWTMSClass->ForEachSpace([&](_wtmidiinstancelist_tag* n) {
        if (n->handle == current) {
            // The next instance is the one visited just before the current one. If the walk runs
            // A, B, C, the first call gives C, then come B and A, and after A previous is still 0,
            // which ends the list.
            found = previous;
            return false;
        }
        previous = n->handle;
        return true;
    });
    return c.Word(found != 0 ? ULONG(WTMS_LS_OK) : ULONG(WTMS_LS_ENDOFINSTANCES), found);
}

// The spaces of the index-th device, from the head of the list.
HRESULT DeviceInstance(Call& c, bool next)
{
    const USHORT index = Rd16(c.in);
    const ULONG current = next ? Rd32(c.in + 2) : 0;
    ULONG previous = 0, found = 0;
    // The device record and the list of spaces are read under one lock, because the comparison
    // below relies on pointers into both. The reply is written after it is let go.
    g_pWTMSClass->Lock();
    _wtdevlist_tag* record = g_pWTMSClass->DeviceAtLocked(index);
    // An index without a device gives a null record; the loop then does not run and the answer is
    // the end of the instances.
    for (_wtmidiinstancelist_tag* n = g_pWTMSClass->Spaces(); record != nullptr && n != nullptr; n = n->next) {
        if (n->device != record) continue;
        if (!next) {
            found = n->handle;
            break;
        }
        if (n->handle == current) {
            found = previous;
            break;
        }
        previous = n->handle;
    }
    g_pWTMSClass->Unlock();
    return c.Word(found != 0 ? ULONG(WTMS_LS_OK) : ULONG(WTMS_LS_ENDOFINSTANCES), found);
}

HRESULT HLXGetFirstInstanceEx(Call& c) { return DeviceInstance(c, false); }
HRESULT HLXGetNextInstanceEx(Call& c) { return DeviceInstance(c, true); }

HRESULT BankWalk(Call& c, bool next)
{
    WtmsSpaceScope scope(c.Handle());
    if (!scope.Ok()) return c.Reply(WTMS_LS_INSTANCE);
    // The room is tested before the walk, so a short buffer is refused without asking the class
    // anything.
    if (!c.Fits(14)) return c.Reply(WTMS_LS_REFUSED);
    ULONG exact = 0, found = 0, current = 0;
    USHORT index = 0;
    // The two requests differ in layout: the first carries a bank number at 4, the next one the
    // current bank's id at 4 and the number at 8.
    const bool ok = next ? c.Bank(4, &current) &&
                               g_pWTMSClass->GetNextBank(scope.Node(), current, Rd16(c.in + 8), &found, &exact, &index)
                         : g_pWTMSClass->GetFirstBank(scope.Node(), Rd16(c.in + 4), &exact, &found, &index);
    if (!ok) return c.Reply(WTMS_LS_BANK);
    Wr32(c.out + 4, c.caller.Out(found, WTID_BANK));
    Wr16(c.out + 8, USHORT(exact));
    Wr16(c.out + 10, 0);
    Wr16(c.out + 12, index);
    return c.Reply(0, 14);
}

HRESULT HLXGetFirstBank(Call& c) { return BankWalk(c, false); }
HRESULT HLXGetNextBank(Call& c) { return BankWalk(c, true); }

HRESULT PresetWalk(Call& c, bool next)
{
    WtmsSpaceScope scope(c.Handle());
    if (!scope.Ok()) return c.Reply(WTMS_LS_INSTANCE);
    ULONG slot = 0;
    wtmanMIDIPresetObject record{};
    // Both requests carry just the bank id, with no position for the next one. The walk's position
    // therefore has to be kept by the class, not by the client.
    const bool ok = c.Bank(4, &slot) && (next ? g_pWTMSClass->GetNextPreset(scope.Node(), slot, &record)
                                              : g_pWTMSClass->GetFirstPreset(scope.Node(), slot, &record));
    if (!ok || record.preset == nullptr) return c.Reply(WTMS_LS_PRESET);
    if (!c.Fits(8)) return c.Reply(WTMS_LS_REFUSED);
    char name[WTMS_NAME_BYTES];
    WtmsCopyText(name, sizeof(name), record.preset->properties.name);
    // Bank and program are cut to 16 bits here, and together they make up the 4-byte prefix that
    // Text counts.
    Wr16(c.out + 4, USHORT(record.bank));
    Wr16(c.out + 6, USHORT(record.program));
    return c.Text(4, name);
}

HRESULT HLXGetFirstPresetInfo(Call& c) { return PresetWalk(c, false); }
HRESULT HLXGetNextPresetInfo(Call& c) { return PresetWalk(c, true); }

HRESULT HLXGetNumDevs(Call& c)
{
    if (!c.Fits(6)) return c.Reply(WTMS_LS_REFUSED);
    Wr16(c.out + 4, USHORT(g_pWTMSClass->CountDevices()));
    return c.Reply(0, 6);
}

HRESULT HLXGetDevCaps(Call& c)
{
    static const char kChips[3][32] = {"ORVO700", "Orvo Q71", "Orvo Q72"};
    OSENGDEVHEADER header;
    OSENGDEVPAYLOAD payload;
    // Works on copies of the device's header and payload, so no scope is needed and the record's
    // first word is a device index.
    if (!g_pWTMSClass->CopyDevice(Rd16(c.in), &header, &payload)) return c.Reply(WTMS_LS_DEVICE);
    if (!c.Fits(64)) return c.Reply(WTMS_LS_REFUSED);
    UCHAR* o = c.out + 4;
    // Cleared first, so that fields not written below, such as the word at o + 12 and the tail of
    // a short name, read as zero.
    std::memset(o, 0, 60);
    Wr16(o, payload.DeviceWords[0]);
    Wr16(o + 2, payload.DeviceWords[1]);
    Wr32(o + 4, header.Values[0]);
    Wr32(o + 8, header.Values[1]);
    Wr32(o + 16, payload.DeviceValues[0]);
    Wr32(o + 20, payload.DeviceValues[1]);
    // At most 32 characters go into bytes 24 to 55 of the block. A name of exactly 32 fills the
    // field and has no terminator.
    for (ULONG i = 0; i < 32 && payload.DeviceName[i] != 0; ++i) o[24 + i] = UCHAR(payload.DeviceName[i]);
    // 3 is one past the last table index and is what the client gets when no name matches.
    ULONG chip = 3;
    for (ULONG k = 0; k < 3 && chip == 3; ++k) {
        ULONG i = 0;
        while (i < sizeof(payload.ChipName) && i < 32 && payload.ChipName[i] == kChips[k][i] && kChips[k][i] != 0) ++i;
        // Both names must end at the same place. Against "ORVO700", a chip named "ORVO7000" agrees
        // for 7 characters but still has a '0' there, so it does not match.
        if (i < sizeof(payload.ChipName) && i < 32 && payload.ChipName[i] == 0 && kChips[k][i] == 0) chip = k;
    }
    Wr32(o + 56, chip);
    return c.Reply(0, 64);
}

HRESULT HLXGetWTSupportVer(Call& c)
{
    OSENGDEVHEADER header;
    OSENGDEVPAYLOAD payload;
    if (!g_pWTMSClass->CopyDevice(Rd16(c.in), &header, &payload)) return c.Reply(WTMS_LS_DEVICE);
    if (!c.Fits(20)) return c.Reply(WTMS_LS_REFUSED);
    Wr32(c.out + 4, payload.SecondMajor);
    Wr32(c.out + 8, payload.SecondMinor);
    Wr32(c.out + 12, payload.VersionMajor);
    Wr32(c.out + 16, payload.VersionMinor);
    return c.Reply(0, 20);
}

HRESULT HLXGetDevHandle(Call& c)
{
    WtmsSpaceScope scope(c.Handle());
    if (!scope.Ok()) return c.Reply(WTMS_LS_INSTANCE);
    // The device's handle is put through Out like the other kernel values, under a kind of its
    // own.
    return c.Word(0, c.caller.Out(reinterpret_cast<ULONG_PTR>(scope.Record()->header->DeviceHandle), WTID_DEVHANDLE));
}

// ---- The bank editor's channel ----------------------------------------------------------------

HRESULT HLXLindorStart(Call& c)
{
    WtmsSpaceScope scope(c.Handle());
    if (!scope.Ok()) return c.Reply(WTMS_LS_INSTANCE);
    _wtmidiinstancelist_tag* node = scope.Node();
    ULONG slot = 0;
    // Bank mode 2 is the one set around the editor's slot work here and in the two other editor
    // handlers below that set a mode.
    g_pWTMSClass->SetBankMode(node, 2);
    const bool made = g_pWTMSClass->AddBankInfo(node, WTMS_SLOT_EDITOR, &slot);
    if (made) g_pWTMSClass->SetLoadHandle(node, slot);
    // Cleared before the result is looked at, so that a failed start leaves no mode behind.
    g_pWTMSClass->ClearBankMode(node, 2);
    if (!made) return c.Reply(WTMS_LS_EDITOR);
    return c.Word(0, c.caller.Out(slot, WTID_BANK));
}

HRESULT HLXLindorEnd(Call& c)
{
    WtmsSpaceScope scope(c.Handle());
    if (!scope.Ok()) return c.Reply(WTMS_LS_INSTANCE);
    _wtmidiinstancelist_tag* node = scope.Node();
    ULONG slot = 0;
    if (!c.Bank(4, &slot)) return c.Reply(WTMS_LS_GENERAL);
    g_pWTMSClass->SetBankMode(node, 2);
    ULONG status = WTMS_LS_GENERAL;
    // The slot is removed only after its presets are detached. If that fails the slot stays and
    // the general status goes back.
    if (scope.Space()->DetachPresets(slot) >= 0) {
        g_pWTMSClass->RemoveBankInfo(node, slot);
        status = 0;
    }
    g_pWTMSClass->ClearBankMode(node, 2);
    return c.Reply(status);
}

HRESULT HLXLindorLoadSample(Call& c)
{
    ULONG_PTR known = 0;
    const ULONG id = Rd32(c.in + 16);
    // An id that still names a live sample is answered with the status alone and makes no new
    // sample. The manager is asked as well, because a word entry holds no reference on what it
    // names.
    if (id != 0 && c.caller.In(id, WTID_SAMPLE, &known) && g_pWTSmplMgr != nullptr &&
        g_pWTSmplMgr->IsKnown(reinterpret_cast<ASSAMPLEOBJECT*>(known)))
        return c.Reply(0);
    ASSAMPLEOBJECT* sample = nullptr;
    bool made = false;
    if (WtmsLindorSample(0, Rd32(c.in + 30), Rd32(c.in + 34), Rd16(c.in + 38), c.in[40], &sample, &made) < 0)
        return c.Reply(WTMS_LS_MEMORY, 4, E_OUTOFMEMORY);
    // The release routine frees the sample if the client closes its handle without sending the
    // free request.
    return c.Word(0, c.caller.Out(reinterpret_cast<ULONG_PTR>(sample), WTID_SAMPLE, &WtmsFreeEditorSample));
}

HRESULT HLXLindorLoadSampleData(Call& c)
{
    // The record's own length word must lie within what came in.
    const ULONG total = Rd32(c.in);
    ULONG_PTR word = 0;
    // The lower bound keeps total - 34 from wrapping, the upper one keeps the data inside the
    // copy. A total of 50 leaves 16 bytes of sample data.
    if (total < 34 || total > c.inLength || !c.caller.In(Rd32(c.in + 8), WTID_SAMPLE, &word))
        return c.Reply(WTMS_LS_MEMORY, 4, E_OUTOFMEMORY);
    auto* sample = reinterpret_cast<ASSAMPLEOBJECT*>(word);
    const ULONG frame = Rd32(c.in + 12);
    // The limit keeps 2 * frame within 32 bits: 0x7FFFFFFF gives 0xFFFFFFFE, while 0x80000000
    // would wrap to 0.
    if (frame > 0x7FFFFFFF || g_pWTSmplMgr == nullptr || !g_pWTSmplMgr->IsKnown(sample) ||
        !g_pWTMSClass->StreamLindorSmplData(sample, c.in + 34, total - 34, 2 * frame))
        return c.Reply(WTMS_LS_MEMORY, 4, E_OUTOFMEMORY);
    return c.Reply(0);
}

HRESULT HLXLindorFreeSample(Call& c)
{
    ULONG_PTR word = 0;
    if (!c.caller.In(Rd32(c.in + 4), WTID_SAMPLE, &word)) return c.Reply(WTMS_LS_INSTANCE);
    auto* sample = reinterpret_cast<ASSAMPLEOBJECT*>(word);
    // The manager must still know the pointer before it is used; an id that resolves is not enough
    // by itself.
    if (g_pWTSmplMgr == nullptr || !g_pWTSmplMgr->IsKnown(sample) || g_pWTSmplMgr->DecrementSampleObject(sample, 1) < 0)
        return c.Reply(WTMS_LS_INSTANCE);
    // Freed: the owner's close has nothing more to give back for it.
    if (c.caller.user) g_pWtmsIds->Drop(Rd32(c.in + 4), WTID_SAMPLE, c.caller.owner);
    return c.Reply(0);
}

HRESULT HLXLindorLoadPreset(Call& c)
{
    // The chunk from byte 12: its header and its data, inside the input.
    const ULONG size = Rd32(c.in + 16);
    // The subtraction cannot wrap, because the table demands at least 20 bytes. The chunk runs
    // from byte 12 over 8 bytes of header and size bytes of data, so it ends at 20 + size.
    if (size > c.inLength - 20) return c.Reply(WTMS_LS_GENERAL, 4, E_FAIL);
    WtmsSpaceScope scope(c.Handle());
    if (!scope.Ok()) return c.Reply(WTMS_LS_INSTANCE);
    ULONG slot = 0;
    if (!c.Bank(4, &slot)) return c.Reply(WTMS_LS_GENERAL, 4, E_FAIL);
    ULONG object = 0;
    const HRESULT hr =
        WtmsLoadLindorPresets(scope, c.Handle(), slot, const_cast<UCHAR*>(c.in) + 12, size + 8, &object, c.caller);
    // Lack of memory keeps its own status and HRESULT. The other failures are translated for the
    // client and all return E_FAIL.
    if (hr == E_OUTOFMEMORY) return c.Reply(WTMS_LS_MEMORY, 4, E_OUTOFMEMORY);
    if (hr < 0) return c.Reply(WtmsTranslateComErr(hr), 4, E_FAIL);
    return c.Reply(0);
}

HRESULT HLXLindorFreePreset(Call& c)
{
    WtmsSpaceScope scope(c.Handle());
    if (!scope.Ok()) return c.Reply(WTMS_LS_INSTANCE);
    ULONG object = 0;
    if (!c.Bank(4, &object)) return c.Reply(WTMS_LS_GENERAL);
    g_pWTMSClass->SetBankMode(scope.Node(), 2);
    // Unloads the slot's content only. There is no RemoveBankInfo call, so the slot itself stays
    // until HLXLindorEnd.
    const HRESULT hr = scope.Device()->UnloadObject(c.Handle(), object);
    g_pWTMSClass->ClearBankMode(scope.Node(), 2);
    return c.Reply(hr >= 0 ? ULONG(WTMS_LS_OK) : ULONG(WTMS_LS_GENERAL));
}

HRESULT HLXLindorOpenClient(Call& c)
{
    WtmsSpaceScope scope(c.Handle());
    if (!scope.Ok()) return c.Reply(WTMS_LS_INSTANCE);
    _wtmidiinstancelist_tag* node = scope.Node();
    // A space has at most one open client navigator; a second open is refused until a close has
    // cleared the pointer.
    if (node->clientNavigator != nullptr) return c.Reply(WTMS_LS_INSTANCE);
    _wtnavigatelist_tag* nav = nullptr;
    if (!g_pWTMSClass->QueryWTNavigate(node, &nav)) {
        // The device is asked to bind one to this space during the call.
        g_pWTMSClass->NotifyPSMOpenClient(scope.Record(), WTPSM_MSG_OPENCLIENT, c.Handle());
        if (!g_pWTMSClass->QueryWTNavigate(node, &nav)) return c.Reply(WTMS_LS_INSTANCE);
        node->clientNavigator = nav->navigator;
        return c.Reply(0);
    }
    // Remembered only once it took the open: a close goes only where an
    // open went.
    if (!g_pWTMSClass->NotifyWTNavOpenClient(nav->navigator)) return c.Reply(WTMS_LS_INSTANCE);
    node->clientNavigator = nav->navigator;
    return c.Reply(0);
}

HRESULT HLXLindorCloseClient(Call& c)
{
    WtmsSpaceScope scope(c.Handle());
    if (!scope.Ok()) return c.Reply(WTMS_LS_INSTANCE);
    _wtmidiinstancelist_tag* node = scope.Node();
    if (node->clientNavigator == nullptr || !g_pWTMSClass->NotifyWTNavCloseClient(node->clientNavigator))
        return c.Reply(WTMS_LS_INSTANCE);
    // Forgotten only after the navigator has taken the close. If it refuses, the pointer stays and
    // the close can be sent again.
    node->clientNavigator = nullptr;
    return c.Reply(0);
}

HRESULT HLXLindorSendCtrlInfo(Call& c)
{
    WtmsSpaceScope scope(c.Handle());
    if (!scope.Ok()) return c.Reply(WTMS_LS_INSTANCE);
    IasWTNavigate* navigator = scope.Node()->clientNavigator;
    // Control data goes only to a navigator that an open has recorded, so sending before an open
    // or after a close is refused.
    if (navigator == nullptr || !g_pWTMSClass->NotifyWTNavControlData(16, Rd32(c.in + 4), navigator))
        return c.Reply(WTMS_LS_INSTANCE);
    return c.Reply(0);
}

// ---- Search paths ------------------------------------------------------------------------------

HRESULT HLXAddPathInfo(Call& c)
{
    TVCHAR path[WTMS_PATH_CHARS];
    if (!c.Path(4, path)) return c.Reply(WTMS_LS_REFUSED);
    PVOID handle = nullptr;
    if (!g_pWTMSClass->AddPathInfo(c.Handle(), path, &handle)) return c.Reply(WTMS_LS_PATH);
    // The path's pointer leaves as an id of kind WTID_PATH, which the clear, modify and next
    // requests resolve again.
    c.Word(0, c.caller.Out(reinterpret_cast<ULONG_PTR>(handle), WTID_PATH));
    Notify(WTMS_CHANGE_PATHS, c.Handle());
    return S_OK;
}

HRESULT HLXClearPathInfo(Call& c)
{
    ULONG_PTR path = 0;
    // The id must resolve before the class sees the pointer, so a stale or foreign id fails here
    // with nothing removed.
    if (!c.caller.In(Rd32(c.in + 4), WTID_PATH, &path) ||
        !g_pWTMSClass->RemovePathInfo(c.Handle(), reinterpret_cast<PVOID>(path)))
        return c.Reply(WTMS_LS_GENERAL);
    Notify(WTMS_CHANGE_PATHS, c.Handle());
    return c.Reply(0);
}

HRESULT PathWalk(Call& c, bool next)
{
    PVOID handle = nullptr;
    bool ok = false;
    if (next) {
        ULONG_PTR current = 0;
        // The walk goes on from the path the client names. An id that no longer resolves ends it
        // with the same status as the end of the list.
        ok = c.caller.In(Rd32(c.in + 4), WTID_PATH, &current) &&
             g_pWTMSClass->QueryNextPathInfo(c.Handle(), reinterpret_cast<PVOID>(current), &handle);
    } else {
        ok = g_pWTMSClass->QueryFirstPathInfo(c.Handle(), &handle);
    }
    TVCHAR wide[WTMS_PATH_CHARS];
    char path[WTMS_PATH_CHARS];
    // A null handle counts as no path even when the query reports success. The text is narrowed
    // before anything is written to the reply.
    if (!ok || handle == nullptr || !g_pWTMSClass->QueryPathInfo(c.Handle(), handle, wide, WTMS_PATH_CHARS) ||
        !WtmsPathOut(wide, path, sizeof(path)))
        return c.Reply(WTMS_LS_PATH);
    if (!c.Fits(8)) return c.Reply(WTMS_LS_REFUSED);
    Wr32(c.out + 4, c.caller.Out(reinterpret_cast<ULONG_PTR>(handle), WTID_PATH));
    return c.Text(4, path);
}

HRESULT HLXGetFirstPathInfo(Call& c) { return PathWalk(c, false); }
HRESULT HLXGetNextPathInfo(Call& c) { return PathWalk(c, true); }

HRESULT HLXModifyPathInfo(Call& c)
{
    TVCHAR path[WTMS_PATH_CHARS];
    ULONG_PTR handle = 0;
    if (!c.Path(8, path)) return c.Reply(WTMS_LS_REFUSED);
    if (!c.caller.In(Rd32(c.in + 4), WTID_PATH, &handle) ||
        !g_pWTMSClass->ModifyPathInfo(c.Handle(), reinterpret_cast<PVOID>(handle), path))
        return c.Reply(WTMS_LS_PATH);
    Notify(WTMS_CHANGE_PATHS, c.Handle());
    return c.Reply(0);
}

HRESULT HLXGlobalPathInfo(Call& c)
{
    // A platform path, terminated inside the input; no reply.
    const auto* path = reinterpret_cast<const TVCHAR*>(c.in);
    // Counts whole characters only, so a last odd byte is left out. Legacy gives this handler no
    // reply buffer, which is why it returns plain results and must not call Reply.
    const ULONG chars = c.inLength / sizeof(TVCHAR);
    ULONG n = 0;
    while (n < chars && path[n] != 0) ++n;
    // No terminator was found within the input, so the string cannot be passed on.
    if (n == chars) return E_FAIL;
    return g_pWTMSClass->SetGlobalPath(path);
}

// ---- Navigation -------------------------------------------------------------------------------

HRESULT HLXNavInit(Call& c)
{
    TVCHAR path[WTMS_PATH_CHARS];
    if (!c.Path(0, path)) return c.Reply(WTMS_LS_REFUSED);
    ASMIDIINDEX location = {};
    ASSPOBJECTPROPERTIES properties{};
    properties.source = path;
    properties.location = &location;
    QFObjectInfoList* list = nullptr;
    const HRESULT hr = g_pWTMSClass->NavInit(&properties, &list);
    // A success without a list is treated as E_FAIL, because the translation expects a failing
    // code.
    if (hr < 0 || list == nullptr) return c.Reply(WtmsTranslateComErr(hr < 0 ? hr : E_FAIL));
    const ULONG id = c.caller.Out(reinterpret_cast<ULONG_PTR>(list), WTID_NAVLIST, &FreeNavList);
    // Without an id the client could never end the list and no owner's close would find it, so it
    // is ended here.
    if (id == 0) {
        g_pWTMSClass->NavTerminate(list);
        return c.Reply(WTMS_LS_MEMORY);
    }
    return c.Word(0, id);
}

HRESULT HLXNavTerminate(Call& c)
{
    ULONG_PTR word = 0;
    const ULONG id = Rd32(c.in);
    if (!c.caller.In(id, WTID_NAVLIST, &word)) return c.Reply(WtmsTranslateComErr(E_FAIL));
    // The id goes before the list does. No later lookup can then reach a list being freed, and the
    // owner's close does not run FreeNavList on it a second time.
    if (c.caller.user) g_pWtmsIds->Drop(id, WTID_NAVLIST, c.caller.owner);
    const HRESULT hr = g_pWTMSClass->NavTerminate(reinterpret_cast<QFObjectInfoList*>(word));
    // The success is tested here because WtmsTranslateComErr would turn it into a general error.
    return c.Reply(hr >= 0 ? 0 : WtmsTranslateComErr(hr));
}

HRESULT HLXNavGetObject(Call& c)
{
    ULONG_PTR word = 0;
    if (!c.caller.In(Rd32(c.in), WTID_NAVLIST, &word)) return c.Reply(WtmsTranslateComErr(E_FAIL));
    char name[256] = {};
    ASMIDIINDEX location = {};
    ASSPOBJECTPROPERTIES properties{};
    properties.objectType = ASSP_PRESET;
    properties.name = name;
    properties.location = &location;
    // The size of name is passed along so that the class knows how much it may write.
    const HRESULT hr = g_pWTMSClass->NavGetObject(reinterpret_cast<QFObjectInfoList*>(word), &properties, sizeof(name));
    if (hr < 0) return c.Reply(WtmsTranslateComErr(hr));
    if (!c.Fits(8)) return c.Reply(WTMS_LS_REFUSED);
    Wr16(c.out + 4, USHORT(location.bank));
    Wr16(c.out + 6, USHORT(location.program));
    return c.Text(4, name);
}

#if !defined(TV_TEXT_ANSI)
// Whether a path contains text (case-sensitive, as written by installers).
bool Contains(const TVCHAR* path, const char* text)
{
    // The inner comparison stops at the path's terminator, since no remaining character of text is
    // zero, and so does not read past the end.
    for (ULONG i = 0; path[i] != 0; ++i) {
        ULONG k = 0;
        while (text[k] != 0 && path[i + k] == TVCHAR(text[k])) ++k;
        if (text[k] == 0) return true;
    }
    return false;
}

HRESULT HLXLoadUserBank(Call& c)
{
    auto* file = new (std::nothrow) WtmsSettings{};
    // Each way out of this handler answers 0: missing settings, absent devices and banks that fail
    // to load are passed over in silence.
    if (file == nullptr) return c.Reply(0);
    ULONG length = sizeof(file->path);
    if (g_pWTMSClass->Os()->AddStringToDriverPreferencePath(file->path, "settings.wtm", &length) != nullptr &&
        WtmsReadSettingsFile(g_pWTMSClass->Os(), file, true) >= 0) {
        for (const WtmsDeviceEntry* e : file->entries) {
            if (e == nullptr) continue;
            ULONG handle = 0;
            // Looks for a space whose device has the same instance and the same seven hardware
            // words as the entry. Returning false ends the walk at the first match.
            g_pWTMSClass->ForEachSpace([&](_wtmidiinstancelist_tag* n) {
                if (n->device == nullptr || n->device->instance != e->words[WTMS_W_INSTANCE] ||
                    std::memcmp(&n->device->hardware, e->words, 7 * sizeof(ULONG)) != 0)
                    return true;
                handle = n->handle;
                return false;
            });
            // The settings may list a device that has no space at the moment; its banks are
            // skipped.
            if (handle == 0) continue;
            WtmsSpaceScope scope(handle);
            if (!scope.Ok()) continue;
            for (ULONG i = 0; i < e->bankCount; ++i) {
                const WtmsBankRecord& b = e->banks[i];
                TVCHAR path[WTMS_PATH_CHARS];
                WtmsCopyPath(path, WTMS_PATH_CHARS, WtmsBankPath(b, false));
                // Banks under these directories are not loaded here. The comparison heeds case, so
                // another spelling of the same directory is not caught.
                if (Contains(path, "\\SystemRoot\\") || Contains(path, "\\SYSTEM32\\")) continue;
                const ASMIDIINDEX location = {b.words[4], b.words[5]};
                const ASMIDIINDEX inFile = {b.words[2], b.words[3]};
                // Only a preset entry names a place inside its file; for the other types no
                // locator is passed.
                const ASMIDIINDEX* own = b.words[0] == ASSP_PRESET ? &inFile : nullptr;
                ULONG object = 0;
                UCHAR handleBytes[4];
                Wr32(handleBytes, handle);
                // LoadFile takes the space handle from a Call, so a 4-byte record with just this
                // handle is made up for it. The reply fields are passed along, but LoadFile writes
                // none.
                Call load{handleBytes, 4, c.out, c.outLength, c.returned, c.caller};
                HRESULT hr = LoadFile(load, scope, path, b.words[0], USHORT(b.words[1]), location, own, &object);
                g_pWTMSClass->ClearBankMode(scope.Node(), 0);
                // Other failures get a second try with the entry's other path. Lack of memory does
                // not, as a different path would not cure it.
                if (hr < 0 && hr != E_OUTOFMEMORY) {
                    WtmsCopyPath(path, WTMS_PATH_CHARS, WtmsBankPath(b, true));
                    hr = LoadFile(load, scope, path, b.words[0], USHORT(b.words[1]), location, own, &object);
                    g_pWTMSClass->ClearBankMode(scope.Node(), 0);
                }
                // Puts back the index that LoadFile set, whether the bank was loaded or not.
                g_pWTMSClass->SetBankIdx(scope.Node(), 0);
            }
        }
    }
    // The entries are freed through the settings object, so this has to come before it is deleted.
    WtmsFreeEntries(file);
    delete file;
    return c.Reply(0);
}
#endif

struct Entry {
    ULONG code;
    Handler handler;
    // Legacy checks this before the handler runs, and it is what keeps the handlers' reads at
    // fixed offsets inside the input. A handler that reads further needs a larger value here.
    ULONG input;  // bytes the record needs
};

// clang-format off
const Entry kTable[] = {
    {WTMS_HLX_INIT, HLXInit, 0},                         {WTMS_HLX_TERMINATE, HLXTerminate, 0},
    {WTMS_HLX_GETVERSION, HLXGetVersion, 0},             {WTMS_HLX_CLOSE, HLXClose, 4},
    {WTMS_HLX_CLOSE2, HLXClose, 4},                      {WTMS_HLX_QUERYSYNTHSUPPORT, HLXQuerySynthSupport, 0},
    {WTMS_HLX_SELECTSYNTHEMULATION, HLXSelectSynthEmulation, 6},
    {WTMS_HLX_GETSYNTHEMULATION, HLXGetSynthEmulation, 4},
    {WTMS_HLX_LOADBANK, HLXLoadBank, 6 + WTMS_LEGACY_PATH_BYTES},
    {WTMS_HLX_UNLOADBANK, HLXUnLoadBank, 8},             {WTMS_HLX_CLEARBANK, HLXClearBank, 6},
    {WTMS_HLX_REPLACEBANK, HLXReplaceBank, 10 + WTMS_LEGACY_PATH_BYTES},
    {WTMS_HLX_GETBANKDESCRIPTOR, HLXGetBankDescriptor, 6}, {WTMS_HLX_ISMIDIBANKUSED, HLXIsMIDIBankUsed, 6},
    {WTMS_HLX_GETBANKNAME, HLXGetBankName, 8},           {WTMS_HLX_GETBANKPATHNAME, HLXGetBankPathName, 6},
    {WTMS_HLX_GETBANKPATHBYHANDLE, HLXGetBankPathByHandle, 8},
    {WTMS_HLX_LOADPRESET, HLXLoadPreset, 12 + WTMS_LEGACY_PATH_BYTES},
    {WTMS_HLX_CLEARPRESET, HLXClearPreset, 8},           {WTMS_HLX_DELETEPRESET, HLXDeletePreset, 12},
    {WTMS_HLX_GETPRESETDESCRIPTOR, HLXGetPresetDescriptor, 8},
    {WTMS_HLX_GETPRESETPATHNAME, HLXGetPresetPathName, 8}, {WTMS_HLX_GETPRESETNAME, HLXGetPresetName, 12},
    {WTMS_HLX_GETTOPPRESETNAME, HLXGetTopPresetName, 8},
    {WTMS_HLX_LOADWAVEFORM, HLXLoadWaveForm, 8 + WTMS_LEGACY_PATH_BYTES},
    {WTMS_HLX_CLEARWAVEFORM, HLXClearWaveForm, 8},
    {WTMS_HLX_SETSAMPLELOCKMETHOD, HLXSetSampleLockMethod, 12},
    {WTMS_HLX_GETSAMPLELOCKMETHOD, HLXGetSampleLockMethod, 4},
    {WTMS_HLX_QUERYSTATICMEMSIZE, HLXQueryStaticMemSize, 4},
    {WTMS_HLX_QUERYLOADEDSMPLSIZE, HLXQueryLoadedSmplSize, 4},
    {WTMS_HLX_ISMEMORYAVAILABLE, HLXIsMemoryAvailable, 4},
    {WTMS_HLX_ISFILEBANKLOADED, HLXIsFileBankLoaded, WTMS_LEGACY_PATH_BYTES},
    {WTMS_HLX_GETFIRSTINSTANCE, HLXGetFirstInstance, 0}, {WTMS_HLX_GETNEXTINSTANCE, HLXGetNextInstance, 4},
    {WTMS_HLX_GETFIRSTINSTANCEEX, HLXGetFirstInstanceEx, 2},
    {WTMS_HLX_GETNEXTINSTANCEEX, HLXGetNextInstanceEx, 6},
    {WTMS_HLX_GETFIRSTBANK, HLXGetFirstBank, 6},         {WTMS_HLX_GETNEXTBANK, HLXGetNextBank, 10},
    {WTMS_HLX_GETFIRSTPRESETINFO, HLXGetFirstPresetInfo, 8},
    {WTMS_HLX_GETNEXTPRESETINFO, HLXGetNextPresetInfo, 8},
    {WTMS_HLX_GETNUMDEVS, HLXGetNumDevs, 0},             {WTMS_HLX_GETDEVCAPS, HLXGetDevCaps, 2},
    {WTMS_HLX_GETWTSUPPORTVER, HLXGetWTSupportVer, 2},   {WTMS_HLX_GETDEVHANDLE, HLXGetDevHandle, 4},
    {WTMS_HLX_LINDORSTART, HLXLindorStart, 4},           {WTMS_HLX_LINDOREND, HLXLindorEnd, 8},
    {WTMS_HLX_LINDORLOADSAMPLE, HLXLindorLoadSample, 41},
    {WTMS_HLX_LINDORLOADSAMPLEDATA, HLXLindorLoadSampleData, 34},
    {WTMS_HLX_LINDORFREESAMPLE, HLXLindorFreeSample, 8},
    {WTMS_HLX_LINDORLOADPRESET, HLXLindorLoadPreset, 20},
    {WTMS_HLX_LINDORFREEPRESET, HLXLindorFreePreset, 8},
    {WTMS_HLX_LINDOROPENCLIENT, HLXLindorOpenClient, 4}, {WTMS_HLX_LINDORCLOSECLIENT, HLXLindorCloseClient, 4},
    {WTMS_HLX_LINDORSENDCTRLINFO, HLXLindorSendCtrlInfo, 8},
    {WTMS_HLX_ADDPATHINFO, HLXAddPathInfo, 4 + WTMS_LEGACY_PATH_BYTES},
    {WTMS_HLX_CLEARPATHINFO, HLXClearPathInfo, 8},       {WTMS_HLX_GETFIRSTPATHINFO, HLXGetFirstPathInfo, 4},
    {WTMS_HLX_GETNEXTPATHINFO, HLXGetNextPathInfo, 8},
    {WTMS_HLX_MODIFYPATHINFO, HLXModifyPathInfo, 8 + WTMS_LEGACY_PATH_BYTES},
    {WTMS_HLX_NAVINIT, HLXNavInit, WTMS_LEGACY_PATH_BYTES}, {WTMS_HLX_NAVTERMINATE, HLXNavTerminate, 4},
    {WTMS_HLX_NAVGETOBJECT, HLXNavGetObject, 4},
#if !defined(TV_TEXT_ANSI)
    {WTMS_HLX_LOADUSERBANK, HLXLoadUserBank, 0},
#endif
};
// clang-format on

// The largest legacy record taken (a sample's data, the editor's chunk).
const ULONG kMaxLegacyInput = 0x100000;

}  // namespace

HRESULT WtmsCore::Legacy(ULONG code, const WtmsCaller& from, void* input, void* output, ULONG inLength, ULONG outLength,
                         ULONG* returned)
{
    // The owner is taken over but the user flag is forced on, so handlers treat every legacy
    // request as one from user mode, whatever from says.
    const WtmsCaller caller{from.owner, true};
    *returned = 0;
    // Codes in this range that are multiples of 4 are accepted with no effect: no reply is written
    // and *returned stays 0.
    if (code >= WTMS_HLX_NOOP_FIRST && code <= WTMS_HLX_NOOP_LAST && (code & 3) == 0) return S_OK;
    // Handled ahead of the table because it has no reply, so the test for room for a status word
    // must not apply to it.
    if (code == WTMS_HLX_GLOBALPATHINFO) {
        if (input == nullptr || inLength == 0 || inLength > kMaxLegacyInput) return E_FAIL;
        auto* copy = new (std::nothrow) UCHAR[inLength];
        if (copy == nullptr) return E_OUTOFMEMORY;
        std::memcpy(copy, input, inLength);
        Call c{copy, inLength, nullptr, 0, returned, caller};
        const HRESULT hr = HLXGlobalPathInfo(c);
        delete[] copy;
        return hr;
    }
    const Entry* entry = nullptr;
    for (const Entry& e : kTable)
        if (e.code == code) entry = &e;
    // Every reply starts with the status word.
    if (output == nullptr || outLength < 4) return E_FAIL;
    auto* out = static_cast<UCHAR*>(output);
    // An unknown code gets both the refused status and E_FAIL, while a bad length below gets the
    // same status with S_OK.
    if (entry == nullptr) {
        WtTrace("WtmsCore::Dispatch() - Invalid DIOC command %x", code);
        Wr32(out, WTMS_LS_REFUSED);
        *returned = 4;
        return E_FAIL;
    }
    // The lower limit is the handler's own, the upper one bounds the allocation below. A null
    // input is accepted only with length 0.
    if (inLength < entry->input || inLength > kMaxLegacyInput || (inLength != 0 && input == nullptr)) {
        Wr32(out, WTMS_LS_REFUSED);
        *returned = 4;
        return S_OK;
    }
    // The input is the caller's copy from here: the reply may overwrite it.
    auto* copy = new (std::nothrow) UCHAR[inLength + 1];
    // The one byte added to the size keeps a request without input from asking for an empty array.
    if (copy == nullptr) return E_OUTOFMEMORY;
    if (inLength != 0) std::memcpy(copy, input, inLength);
    // Runs before the handler, since HLXInit goes on to place the deferred samples.
    if (code == WTMS_HLX_INIT && m_system != nullptr) m_system->PostBootInit();
    Call c{copy, inLength, out, outLength, returned, caller};
    const HRESULT hr = entry->handler(c);
    // The copy ends here whatever the handler returned, so a handler must not leave pointers into
    // c.in behind.
    delete[] copy;
    return hr;
}
