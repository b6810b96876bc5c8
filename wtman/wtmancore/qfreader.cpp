/*
 * Shared groundwork for instrument readers: it holds the load context, opens and closes a load,
 * builds presets, and feeds articulation to the synthesizer's translator. SetLoadContext must come
 * first, since BeginLoad fails without a factory and a sample manager. BeginLoad then readies the
 * translator that NewPreset hands to each preset, and EndLoad drops the copied properties.
 * Failures are recorded through Fail. The lists own their heap-allocated items and free them
 * through the callbacks defined here.
 */
#include "qfreader.h"

#include <cstring>
#include <new>

void* QFObjectInfo::ccons(void* item)
{
    auto* from = static_cast<QFObjectInfo*>(item);
    auto* copy = new (std::nothrow) QFObjectInfo{nullptr, from->bank, from->program};
    if (copy == nullptr) return nullptr;
    copy->name = WtmsDupString(from->name);
    // A null source name is legal and stays null in the copy; only a name that existed and could
    // not be duplicated fails the copy.
    if (from->name != nullptr && copy->name == nullptr) {
        delete copy;
        return nullptr;
    }
    return copy;
}

void QFObjectInfo::dealloc(void* item)
{
    auto* info = static_cast<QFObjectInfo*>(item);
    delete[] info->name;
    delete info;
}

int QFObjectInfoList::Append(const char* name, ULONG maxName, ULONG bank, ULONG program)
{
    // The name may fill its field with no terminator, so the scan stops at maxName and the copy
    // gets one extra byte for the zero.
    ULONG n = 0;
    while (n < maxName && name[n] != 0) ++n;
    auto* info = new (std::nothrow) QFObjectInfo{new (std::nothrow) char[n + 1], bank, program};
    if (info == nullptr || info->name == nullptr) {
        if (info != nullptr) delete info;
        return 0;
    }
    std::memcpy(info->name, name, n);
    info->name[n] = 0;
    if (!Insert(info, LL_END)) {
        // A refused insert leaves the item with this method, so both name and record are freed
        // here.
        QFObjectInfo::dealloc(info);
        return 0;
    }
    return 1;
}

QFWTReaderBase::~QFWTReaderBase()
{
    // Must run while the translator is still held, because closing a load calls into it.
    EndLoad();
    if (m_translator != nullptr) m_translator->Release();
    if (m_factory != nullptr) m_factory->Release();
    delete[] m_sourceName;
}

ULONG QFWTReaderBase::BeginLoad(REFGUID model, ASSPOBJECTPROPERTIES* properties)
{
    if (m_factory == nullptr || m_samples == nullptr) return Fail(E_FAIL);
    // The translator is created once and kept for later loads; if its first BeginZone fails it is
    // released, so the next call starts afresh.
    if (m_translator == nullptr) {
        if (m_factory->CreateTransSynthParams(&m_translator) < 0 || m_translator == nullptr) {
            m_translator = nullptr;
            return Fail(E_FAIL);
        }
        const HRESULT hr = m_translator->BeginZone(model, nullptr, 0);
        if (hr != 0) {
            m_translator->Release();
            m_translator = nullptr;
            return Fail(ULONG(hr));
        }
    }
    if (propManipulate::CopyProperties(&m_props, properties, properties->name, properties->objectType,
                                       properties->location, properties->locator) == nullptr)
        return Fail(E_OUTOFMEMORY);
    m_propsSet = true;
    return 0;
}

void QFWTReaderBase::EndLoad()
{
    // Makes a repeated call, or one after a BeginLoad that failed before copying the properties,
    // do nothing.
    if (!m_propsSet) return;
    if (m_translator != nullptr) m_translator->BeginZone(GUID_NULL, nullptr, 0);
    propManipulate::DeleteProperties(&m_props, 0);
    m_propsSet = false;
}

bool QFWTReaderBase::TakeSource(RIFFParser* parser)
{
    m_error = parser->m_error;
    if (QFFailed(m_error)) return false;
    m_sourceName = WtmsDupString(parser->GetPathName());
    if (m_sourceName == nullptr) {
        Fail(E_OUTOFMEMORY);
        return false;
    }
    return true;
}

void QFWTReaderBase::SetLoadContext(IhaInitTransSynthParamsFactory* factory, ASPRESETOBJECTLIST* presets,
                                    IasWTSampleManager* samples)
{
    // The new reference is taken before the old one is dropped, so passing the factory already
    // held cannot destroy it.
    if (factory != nullptr) factory->AddRef();
    if (m_factory != nullptr) m_factory->Release();
    m_factory = factory;
    m_presets = presets;
    m_samples = samples;
}

ASPRESETOBJECT* QFWTReaderBase::NewPreset(ASSPOBJECTPROPERTIES* key, ASMIDIINDEX* locator, const char* bankName,
                                          ULONG presetState)
{
    auto* preset = new (std::nothrow) ASPRESETOBJECT(m_translator, m_samples);
    if (preset == nullptr) {
        // The key's contents and the locator are consumed even on failure, so the caller must not
        // free them again.
        propManipulate::DeleteProperties(key, 0);
        delete locator;
        Fail(E_OUTOFMEMORY);
        return nullptr;
    }
    // A shallow copy: the preset now shares the key's pointers, and the caller must not delete
    // them through the key.
    std::memcpy(&preset->properties, key, sizeof(*key));
    preset->bankName = WtmsDupString(bankName);
    preset->presetState = presetState;
    return preset;
}

namespace {

// Orders by source, then destination, then control. Scale and transform are left out, so blocks
// differing only in those count as duplicates, and under DUP_REPLACE the later one wins.
int ConnOrder(void* a, void* b)
{
    const auto* x = static_cast<const QFConnBlock*>(a);
    const auto* y = static_cast<const QFConnBlock*>(b);
    if (x->source != y->source) return x->source < y->source ? -1 : 1;
    if (x->destination != y->destination) return x->destination < y->destination ? -1 : 1;
    if (x->control != y->control) return x->control < y->control ? -1 : 1;
    return 0;
}
void FreeConn(void* c) { delete static_cast<QFConnBlock*>(c); }
void* CopyConn(void* c) { return new (std::nothrow) QFConnBlock(*static_cast<QFConnBlock*>(c)); }

}  // namespace

QFConnBlockList::QFConnBlockList() : FuncOrderedLinkedList(&FreeConn, &CopyConn, &ConnOrder, DUP_REPLACE, 1) {}

ULONG QFConnBlockList::Add(const QFConnBlock& block)
{
    auto* copy = new (std::nothrow) QFConnBlock(block);
    if (copy == nullptr || !Insert(copy)) {
        delete copy;
        return ULONG(E_OUTOFMEMORY);
    }
    return 0;
}

void QFSetArtData(IhaInitTransSynthParams* translator, FuncOrderedLinkedList* list, bool level2)
{
    for (list->First(); auto* b = static_cast<QFConnBlock*>(list->GetCurItem()); list->Next()) {
        // Below level 2 only a transform of 1 is carried over, as 0x8400; any other value becomes
        // 0.
        const USHORT transform = level2 ? b->transform : (b->transform == 1 ? USHORT(0x8400) : USHORT(0));
        HAMODULATOR m{b->source, b->control, b->destination, transform};
        translator->AddModulator(m, b->scale, 0);
    }
}

// Stretches a loop shorter than 10 to 10, alternating between the ends and turning to the other
// when one is at its limit. With bound 20, 5..8 needs seven steps: four lower start and three
// raise end, giving 1..11. With both ends at their limits it stays short.
void QFWidenLoop(ULONG* start, ULONG* end, ULONG bound)
{
    if (*end < *start || *end - *start >= 10) return;
    for (ULONG c = 10 - (*end - *start); c >= 1; --c) {
        if (c & 1) {
            if (*start > 0)
                --*start;
            else if (*end < bound)
                ++*end;
        } else if (*end < bound) {
            ++*end;
        } else if (*start > 0) {
            --*start;
        }
    }
}
