#include "qfreader.h"

#include <cstring>
#include <new>

void* QFObjectInfo::ccons(void* item)
{
    auto* from = static_cast<QFObjectInfo*>(item);
    auto* copy = new (std::nothrow) QFObjectInfo{nullptr, from->bank, from->program};
    if (copy == nullptr) return nullptr;
    copy->name = WtmsDupString(from->name);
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
        QFObjectInfo::dealloc(info);
        return 0;
    }
    return 1;
}

QFWTReaderBase::~QFWTReaderBase()
{
    EndLoad();
    if (m_translator != nullptr) m_translator->Release();
    if (m_factory != nullptr) m_factory->Release();
    delete[] m_sourceName;
}

ULONG QFWTReaderBase::BeginLoad(REFGUID model, ASSPOBJECTPROPERTIES* properties)
{
    if (m_factory == nullptr || m_samples == nullptr) return Fail(E_FAIL);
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
        propManipulate::DeleteProperties(key, 0);
        delete locator;
        Fail(E_OUTOFMEMORY);
        return nullptr;
    }
    std::memcpy(&preset->properties, key, sizeof(*key));
    preset->bankName = WtmsDupString(bankName);
    preset->presetState = presetState;
    return preset;
}
