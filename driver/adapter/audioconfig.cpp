// TvAudioDevice::Configure: the card's feature database turned into
// renderers and components, each given its features and committed twice.
// Only a shortage of memory aborts; any other failure skips its item.
#include "audiodevice.h"

#include "featuremgr.h"

namespace {

// Walks the feature database and turns its entries into live renderers and components. Configure
// chooses a database, visits its profiles in a fixed order of modes plus one custom profile, and
// EnumRenderersOfProfile decides for each entry whether to create, update, destroy or skip. Values
// reach the components through SetFeatures, which works with one growable buffer, m_value, that
// Configure must set up before the walks. CommitFeatures runs over the components once the walks
// are done.
const ULONG kInitialValueCapacity = 64;

// The order of the tests is the rule: create together with destroy cancels out before anything
// else, and the hardware flags win over the plain ones. Create with update makes a missing
// renderer but updates a listed one, while update alone skips a missing one. No flag at all counts
// as an update.
enRendererConfigMode ModeOf(ULONG flags, bool listed)
{
    if ((flags & TV_RENDERER_CREATE) && (flags & TV_RENDERER_DESTROY)) return RCM_SKIP;
    if (flags & (TV_RENDERER_HWDEP | TV_RENDERER_BOARD)) return RCM_HWDEPENDENT;
    if (flags & TV_RENDERER_DESTROY) return RCM_DESTROY;
    if (flags & TV_RENDERER_UPDATE) {
        if (listed) return RCM_UPDATE;
        return (flags & TV_RENDERER_CREATE) ? RCM_CREATE : RCM_SKIP_MISSING;
    }
    if (flags & TV_RENDERER_CREATE) return RCM_CREATE;
    return RCM_UPDATE;
}

// The comparison is case-sensitive. The loop stops at the first difference or at the end of a, so
// equality at that place means that both texts end there.
bool SameText(const WCHAR* a, const WCHAR* b)
{
    ULONG i = 0;
    for (; a[i] != 0 && a[i] == b[i]; ++i) {}
    return a[i] == b[i];
}

}  // namespace

// The old contents are not carried over, so the caller has to read the value again. Allocating
// before deleting leaves the old buffer and its capacity valid when memory runs out.
bool TvAudioDevice::GrowValueBuffer(ULONG size)
{
    void* data = TvDriverNew(size);
    if (data == nullptr) return false;
    TvDriverDelete(m_value->data);
    m_value->data = data;
    m_valueCapacity = size;
    return true;
}

void TvAudioDevice::TestDataBase()
{
    if (m_featureMgr != nullptr) m_featureMgr->Release();
    m_featureMgr = nullptr;
    if (m_settings != nullptr) {
        ITvFeatureMgr* manager = nullptr;
        if (SUCCEEDED(m_settings->QueryInterface(IID_ITvFeatureMgr, reinterpret_cast<void**>(&manager))) &&
            manager != nullptr) {
            // A trial Prepare shows whether the settings database can serve this scale. If it can,
            // the reference from QueryInterface passes to m_featureMgr; if not, it is released and
            // the hardwired manager below is created.
            if (SUCCEEDED(manager->Prepare(FEATUREMODE_PRODUCT_FEATURE, m_scale))) {
                manager->Unprepare();
                m_featureMgr = manager;
                return;
            }
            manager->Release();
        }
    }
    DbgPrint("TvAudioDevice::_TestDataBase() - Using habinary FeatureManagerHardwiredV2\n");
    if (FAILED(m_os->CreateHardwareInstance(CLSID_CQ7xAudioHwMgr, static_cast<ITvAudioDevice*>(this), IID_ITvFeatureMgr,
                                            reinterpret_cast<void**>(&m_featureMgr))))
        m_featureMgr = nullptr;
}

HRESULT STDMETHODCALLTYPE TvAudioDevice::Configure(FEATURESCALE scale)
{
    TestDataBase();

    m_value = static_cast<Property_Value_Format*>(TvDriverNew(sizeof(Property_Value_Format)));
    if (m_value == nullptr) return E_OUTOFMEMORY;
    // GrowValueBuffer frees the previous pointer, so it must be null and not garbage at the first
    // call.
    m_value->data = nullptr;
    if (!GrowValueBuffer(kInitialValueCapacity)) return E_OUTOFMEMORY;
    m_value->size = m_valueCapacity;
    m_value->found = 1;
    if (m_featureMgr == nullptr) return E_FAIL;

    enFMgrInitialState committedState = FMGR_STATE_INITIAL_DEFAULT;
    bool firstWalk = true;
    for (FEATUREMODE mode : FEATUREMODE_WALK_ORDER) {
        m_featureMgr->Prepare(mode, scale);
        void* root = nullptr;
        HRESULT hr = S_OK;
        if (SUCCEEDED(m_featureMgr->Open(nullptr, nullptr, &root))) {
            hr = EnumRenderersOfProfile(root);
            // Each walk overwrites m_fmgrState, so the state of the first profile that opens is
            // saved here for the first commit. If none opens, the default state stands.
            if (firstWalk) committedState = m_fmgrState;
            firstWalk = false;
            m_featureMgr->Close(root);
            m_featureMgr->Unprepare();
        }
        if (hr == E_OUTOFMEMORY) return E_OUTOFMEMORY;
    }

    // The card's name from the custom profile's card description.
    m_featureMgr->Prepare(FEATUREMODE_PRODUCT_FEATURE, FEATURESCALE_CUSTOMPDT);
    void* root = nullptr;
    UCHAR stringId[16] = {};
    // The found mark starts at zero, so a profile that does not open, or has no description,
    // leaves the card's name alone below.
    Property_Value_Format description = {sizeof stringId, 0, stringId, 0};
    if (SUCCEEDED(m_featureMgr->Open(nullptr, nullptr, &root))) {
        m_featureMgr->GetFeature(root, FEATUREUID_CardDescription, &description);
        // The custom profile is walked for renderers as well. It comes after the other modes, so
        // its entries can update or destroy what those created.
        HRESULT hr = EnumRenderersOfProfile(root);
        m_featureMgr->Close(root);
        m_featureMgr->Unprepare();
        if (hr == E_OUTOFMEMORY) return E_OUTOFMEMORY;
    }
    if (description.found != 0 && m_strings != nullptr && m_system != nullptr) {
        _stHardwareInfo info;
        RtlZeroMemory(&info, sizeof info);
        m_system->GetHardwareInfo(m_deviceHandle, &info);
        // Clears the text that came with the hardware info, so a lookup that writes nothing leaves
        // an empty name and not an old one.
        RtlZeroMemory(info.szCardDesc, sizeof info.szCardDesc);
        _tvlocdisp record;
        RtlZeroMemory(&record, sizeof record);
        record.format[0] = '%';
        record.format[1] = 's';
        // The 16 bytes read as the card description are the id of a localized string, which the
        // plain %s format shows as it is.
        RtlCopyMemory(&record.id, stringId, sizeof record.id);
        m_strings->TvGetLocalizedDisplayValueW(record, 254, info.szCardDesc);
        // Ends the text at index 126 whatever the lookup wrote, which agrees with the 126
        // characters CAdapterCommon::Init counts at most.
        info.szCardDesc[126] = 0;
        SetHandwareInfo(&info);
    }

    // The buffer serves only SetFeatures, and the last walk is over. The data goes first because
    // it is reached through m_value.
    TvDriverDelete(m_value->data);
    TvDriverDelete(m_value);
    m_value = nullptr;
    m_valueCapacity = 0;

    // The first round, with the state saved from the first walk, is finished before the second
    // begins, so no component sees the final state while another still waits for the initial one.
    if (CommitFeatures(committedState) == E_OUTOFMEMORY) return E_OUTOFMEMORY;
    if (CommitFeatures(FMGR_STATE_FINAL) == E_OUTOFMEMORY) return E_OUTOFMEMORY;
    return S_OK;
}

// Failures other than a shortage of memory pass over the entry and the walk goes on. A return
// after the renderer's key has opened must close it first, as each one below does.
HRESULT TvAudioDevice::EnumRenderersOfProfile(void* profile)
{
    m_fmgrState = m_featureMgr->GetInitCount();
    // The loop has no count to go by; the first index that EnumRenderer refuses ends it.
    for (ULONG index = 0;; ++index) {
        WCHAR keyName[TVFMGR_KEY_NAME_CHARS] = {};
        WCHAR configName[TVFMGR_CONFIG_NAME_CHARS] = {};
        GUID rendererId;
        ULONG flags = 0;
        if (FAILED(m_featureMgr->EnumRenderer(profile, index, keyName, &rendererId, configName, &flags))) break;
        _rndInfo record;
        RtlZeroMemory(&record, sizeof record);
        record.rendererId = rendererId;
        record.flags = flags;
        CopyRendererName(record.name, configName);

        void* key = nullptr;
        HRESULT opened = m_featureMgr->Open(profile, keyName, &key);
        if (opened == E_OUTOFMEMORY) return E_OUTOFMEMORY;
        // A renderer whose key does not open is passed over.
        if (FAILED(opened)) continue;

        // Find fills in the record it is given, so a copy is searched and record keeps the values
        // read from the database.
        _rndInfo found = record;
        const bool listed = SUCCEEDED(m_renderers->Find(&found));
        const enRendererConfigMode mode = ModeOf(flags, listed);
        HRESULT hr = S_OK;
        switch (mode) {
        case RCM_SKIP_MISSING:
        case RCM_SKIP:
            break;
        case RCM_HWDEPENDENT:
            hr = SetHWDependentFeatures(record, key);
            if (hr == E_OUTOFMEMORY) {
                m_featureMgr->Close(key);
                return hr;
            }
            // A board entry that matched this card ends the walk of the profile, and later entries
            // are not visited. One for a different board comes back as E_FAIL, and the walk goes
            // on.
            if ((flags & TV_RENDERER_BOARD) && SUCCEEDED(hr)) {
                m_featureMgr->Close(key);
                return S_OK;
            }
            break;
        case RCM_DESTROY:
            DestroyRenderer(&record);
            break;
        case RCM_CREATE:
        case RCM_UPDATE: {
            if (mode == RCM_CREATE) {
                // The result is not tested, because the lookup that follows shows whether the
                // renderer is listed and also yields its component list.
                m_renderers->AddRenderer(&record);
                _rndInfo added = record;
                if (SUCCEEDED(m_renderers->Find(&added)) && added.componentList != nullptr) {
                    for (ULONG c = 0;; ++c) {
                        WCHAR componentKey[TVFMGR_KEY_NAME_CHARS] = {};
                        GUID componentId, classId;
                        GUID connections[TV_MAX_CONNECTIONS];
                        ULONG count = 0;
                        if (FAILED(m_featureMgr->EnumComponent(key, c, componentKey, &componentId, &classId,
                                                               connections, &count, nullptr)))
                            break;
                        // The renderer's components are all created before the loop below
                        // configures the first of them. One that fails for a reason other than
                        // memory is simply not in the list, and that loop passes over it.
                        if (CreateComponent(classId, componentId, configName, added.componentList) == E_OUTOFMEMORY) {
                            m_featureMgr->Close(key);
                            return E_OUTOFMEMORY;
                        }
                    }
                }
            }
            _rndInfo target = record;
            // Both modes arrive here. An update of a renderer that is not listed stops at this
            // point; the break leaves the switch, so the key is still closed below.
            if (FAILED(m_renderers->Find(&target)) || target.componentList == nullptr) break;
            for (ULONG c = 0;; ++c) {
                WCHAR componentKey[TVFMGR_KEY_NAME_CHARS] = {};
                GUID componentId, classId;
                GUID connections[TV_MAX_CONNECTIONS];
                ULONG count = 0;
                if (FAILED(m_featureMgr->EnumComponent(key, c, componentKey, &componentId, &classId, connections,
                                                       &count, nullptr)))
                    break;
                _cmpInfo component;
                component.object = nullptr;
                component.componentId = componentId;
                if (FAILED(target.componentList->Find(&component)) || component.object == nullptr) continue;
                ITvFeatureSet* features = nullptr;
                if (FAILED(component.object->QueryInterface(IID_ITvFeatureSet, reinterpret_cast<void**>(&features))) ||
                    features == nullptr)
                    continue;
                // The list is filled only when the count fits it.
                if (count != 0 && count <= TV_MAX_CONNECTIONS) features->SetConnection(connections, count);
                // Told once, when the renderer is created, and before the first feature is set; an
                // update does not repeat it.
                if (mode == RCM_CREATE) features->SetRenderer(record.rendererId, record.name);
                hr = SetFeatures(key, componentKey, features);
                features->Release();
                if (hr == E_OUTOFMEMORY) {
                    m_featureMgr->Close(key);
                    return hr;
                }
            }
            break;
        }
        }
        m_featureMgr->Close(key);
    }
    return S_OK;
}

HRESULT TvAudioDevice::CreateComponent(REFGUID classId, REFGUID componentId, const WCHAR* configName,
                                       ComponentList* list)
{
    ITvUnknown* object = nullptr;
    HRESULT hr;
    // This class id marks components that the hardware manager builds itself, which fails when
    // there is none. Other classes are created through the OS services with this device passed
    // along.
    if (IsEqualGUID(classId, IID_IhaAudioHwMgr)) {
        hr = m_hwMgr != nullptr
                 ? m_hwMgr->CreateComponent(componentId, configName, IID_ITvUnknown, reinterpret_cast<void**>(&object))
                 : E_FAIL;
    } else {
        hr = m_os->CreateHardwareInstance(classId, static_cast<ITvAudioDevice*>(this), componentId,
                                          reinterpret_cast<void**>(&object));
    }
    // A success without an object becomes E_FAIL, so S_OK from this method means that a component
    // was handed to the list.
    if (FAILED(hr) || object == nullptr) return FAILED(hr) ? hr : E_FAIL;
    _cmpInfo record = {object, componentId};
    // The object's reference goes to the list with the record; only when the add fails is it given
    // back here.
    if (list->AddComponent(&record) == LIST_ADD_FAILED) {
        object->Release();
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT TvAudioDevice::SetFeatures(void* parent, const WCHAR* keyName, ITvFeatureSet* features)
{
    void* key = nullptr;
    if (FAILED(m_featureMgr->Open(parent, keyName, &key))) return E_FAIL;
    // The component drives the loop: it names the features it supports one by one, and the
    // database is asked only for those. The first index it refuses ends the loop.
    for (ULONG index = 0;; ++index) {
        GUID id;
        ULONG size = 0;
        if (FAILED(features->QuerySupport(index, id, size))) break;
        // A query changes both fields, so they are set again each time; a size left from the last
        // value would understate the room.
        m_value->size = m_valueCapacity;
        m_value->found = 1;
        if (FAILED(m_featureMgr->GetFeature(key, id, m_value))) {
            // A feature that is not found is skipped, a size of zero ends the loop, and a size
            // that would have fitted means some other failure and skips the feature. Only a larger
            // size leads to a retry: with 64 bytes of room and a value of 100, the buffer grows to
            // 100 and the query is repeated. Later values then start with 100 bytes.
            if (m_value->found == 0) continue;
            if (m_value->size == 0) break;
            if (m_value->size <= m_valueCapacity) continue;
            if (!GrowValueBuffer(m_value->size)) {
                m_featureMgr->Close(key);
                return E_OUTOFMEMORY;
            }
            m_value->size = m_valueCapacity;
            if (FAILED(m_featureMgr->GetFeature(key, id, m_value))) continue;
        }
        features->SetFeature(id, m_value);
        // Wipes the delivered bytes so that a shorter value is not followed by remains of this
        // one. The smaller of the two sizes keeps the wipe inside the buffer.
        RtlZeroMemory(m_value->data, m_value->size < m_valueCapacity ? m_value->size : m_valueCapacity);
    }
    m_featureMgr->Close(key);
    return S_OK;
}

HRESULT TvAudioDevice::CommitFeatures(enFMgrInitialState state)
{
    HRESULT result = S_OK;
    ForEachComponent([&](_cmpInfo& component) {
        ITvFeatureSet* features = nullptr;
        if (FAILED(component.object->QueryInterface(IID_ITvFeatureSet, reinterpret_cast<void**>(&features))) ||
            features == nullptr)
            return true;
        // Only a shortage of memory is remembered; other commit failures do not keep the remaining
        // components from their turn.
        if (features->CommitFeature(state) == E_OUTOFMEMORY) result = E_OUTOFMEMORY;
        features->Release();
        return result != E_OUTOFMEMORY;
    });
    return result;
}

void TvAudioDevice::DestroyRenderer(_rndInfo* renderer)
{
    _rndInfo found = *renderer;
    // A renderer that is not listed has nothing to take down, so this is not treated as an error.
    if (FAILED(m_renderers->Find(&found))) return;
    // The components are shut down first, while the renderer that leads to their list is still
    // there.
    ShutdownComponents(found.componentList);
    m_renderers->RemoveRenderer(&found);
}

// Applies an entry only if it is meant for this card. It creates nothing: it sets features on
// components that earlier entries have made, so such an entry has no effect if it comes before
// them.
HRESULT TvAudioDevice::SetHWDependentFeatures(const _rndInfo& renderer, void* rendererKey)
{
    bool match = false;
    if (renderer.flags & TV_RENDERER_BOARD) {
        // The board string: "%x&%x" of the vendor id and the subsystem id.
        WCHAR board[24];
        WCHAR* p = board;
        for (ULONG word : {m_hwInfo.vendorID, m_hwInfo.subsys}) {
            if (p != board) *p++ = u'&';
            // Leading zero digits are skipped, but the last digit stays: 0x1234 and 0x00abcdef
            // give "1234&abcdef", and a zero id gives "0". The longest text, 8 + 1 + 8 characters
            // and the terminator, takes 18 of the 24 places.
            int shift = 28;
            while (shift > 0 && ((word >> shift) & 0xF) == 0) shift -= 4;
            for (; shift >= 0; shift -= 4) *p++ = WCHAR("0123456789abcdef"[(word >> shift) & 0xF]);
        }
        *p = 0;
        match = SameText(renderer.name, board);
    } else if (m_hwDepRenderers != nullptr) {
        for (const HAHWDEPRENDERER* row = m_hwDepRenderers; row->Renderer != nullptr; ++row) {
            WCHAR name[TV_RENDERER_NAME_CHARS];
            // Goes through the same copy as renderer.name did, so both names are shaped alike
            // before they are compared.
            CopyRendererName(name, row->Name);
            if (IsEqualGUID(*row->Renderer, renderer.rendererId) && SameText(name, renderer.name)) {
                match = true;
                break;
            }
        }
    }
    if (!match || m_featureMgr == nullptr) return E_FAIL;

    for (ULONG c = 0;; ++c) {
        WCHAR componentKey[TVFMGR_KEY_NAME_CHARS] = {};
        GUID componentId, classId;
        GUID connections[TV_MAX_CONNECTIONS];
        ULONG count = 0;
        if (FAILED(m_featureMgr->EnumComponent(rendererKey, c, componentKey, &componentId, &classId, connections,
                                               &count, nullptr)))
            break;
        HRESULT result = S_OK;
        // Components are picked by id alone, whichever renderer holds them, so two with the same
        // id both get the features.
        ForEachComponent([&](_cmpInfo& component) {
            ITvFeatureSet* features = nullptr;
            if (!IsEqualGUID(component.componentId, componentId) ||
                FAILED(component.object->QueryInterface(IID_ITvFeatureSet, reinterpret_cast<void**>(&features))) ||
                features == nullptr)
                return true;
            result = SetFeatures(rendererKey, componentKey, features);
            features->Release();
            return result != E_OUTOFMEMORY;
        });
        // Other failures are dropped here, so once the entry has matched, the method reports
        // success even if a component took no features.
        if (result == E_OUTOFMEMORY) return result;
    }
    return S_OK;
}
