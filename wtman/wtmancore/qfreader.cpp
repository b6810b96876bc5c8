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
    if (m_factory != nullptr) m_factory->Release();
    delete[] m_sourceName;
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
