// The wavetable set reader's file and page calls on the OS services. The
// reader checks every length and position itself; this binding only
// translates results: a failed or short read counts as nothing read.
#include "swsynthdevice.h"
#include "tvnew.h"

KtsOsServices::KtsOsServices(IasOSSrv* os) : m_os(os) { m_os->AddRef(); }

KtsOsServices::~KtsOsServices() { m_os->Release(); }

void* KtsOsServices::operator new(size_t size) noexcept { return TvDriverNew(size); }
void KtsOsServices::operator delete(void* block) { TvDriverDelete(block); }

HRESULT KtsOsServices::OpenFile(const WCHAR* path, ULONG mode, HANDLE* file)
{
    if (path == nullptr || file == nullptr) return E_POINTER;
    *file = nullptr;
    void* handle = nullptr;
    HRESULT hr = m_os->OpenFile(const_cast<WCHAR*>(path), TVFILEIO_MODE(mode), &handle);
    if (FAILED(hr)) return hr;
    if (handle == nullptr) return E_FAIL;
    *file = handle;
    return S_OK;
}

void KtsOsServices::CloseFile(HANDLE file) { m_os->CloseFile(file); }

ULONG KtsOsServices::ReadFile(HANDLE file, PVOID buffer, ULONG itemSize, ULONG count)
{
    if (itemSize > 0x7FFFFFFF || count > 0x7FFFFFFF) return 0;
    const LONG read = m_os->ReadFile(file, buffer, LONG(itemSize), LONG(count));
    return read > 0 && ULONG(read) <= count ? ULONG(read) : 0;
}

HRESULT KtsOsServices::SeekFile(HANDLE file, LONG offset, ULONG origin)
{
    return m_os->SeekFile(file, offset, TVFILEIO_SEEK(origin));
}

// The size from the end's position; the position is put back.
HRESULT KtsOsServices::GetFileSize(HANDLE file, ULONG* size)
{
    if (size == nullptr) return E_POINTER;
    const LONG at = m_os->TellFile(file);
    if (at < 0 || FAILED(m_os->SeekFile(file, 0, TVFILEIO_SEEKEND))) return E_FAIL;
    const LONG end = m_os->TellFile(file);
    if (FAILED(m_os->SeekFile(file, at, TVFILEIO_SEEKSET)) || end < 0) return E_FAIL;
    *size = ULONG(end);
    return S_OK;
}

HANDLE KtsOsServices::AllocPages(ULONG size, ULONG flags) { return m_os->AllocPages(size, flags); }
HRESULT KtsOsServices::LockPages(HANDLE run) { return m_os->LockPages(run); }
void KtsOsServices::UnlockPages(HANDLE run) { m_os->UnlockPages(run); }
PVOID KtsOsServices::GetPageVirtAddr(HANDLE run) { return m_os->GetPageVirtAddr(run); }
void KtsOsServices::FreePages(HANDLE run) { m_os->FreePages(run); }
