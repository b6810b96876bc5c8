// The facets of the root object over the NT layer: math (against the C
// library), kernel module and port I/O. The settings facet's round trips run
// on both platforms with the contract test (tests/ossrv/win9x).
#include <cmath>
#include <numbers>
#include <vector>

#include "iaskernelmodule.h"
#include "iasmath.h"
#include "iassettings.h"
#include "layer_fixture.h"

namespace {

// Every test gets a booted layer and a root object, and asks the root for one facet at a time
// through Facet. The reference that comes back belongs to the test, which releases it at its end.
// Boot comes first, so the root is brought up on a running layer.
class FacetsTest : public LayerTest {
protected:
    void SetUp() override
    {
        Boot();
        BootRoot();
    }
    // The caller must pair T with its matching iid, since the cast from void* checks nothing. The
    // query uses EXPECT because GoogleTest's ASSERT macros need a void function, so a failed query
    // carries on and each test asserts the pointer before using it.
    template <class T>
    T* Facet(REFIID iid)
    {
        void* out = nullptr;
        EXPECT_EQ(root->QueryInterface(iid, &out), S_OK);
        return static_cast<T*>(out);
    }
};

TEST_F(FacetsTest, MathAgainstTheCLibrary)
{
    auto* math = Facet<IasMath>(IID_IasMath);
    ASSERT_NE(math, nullptr);
    const double pi = std::numbers::pi;
    struct {
        const char* what;
        double got, want;
    } const vectors[] = {
        {"acos(-0.5)", math->acos(-0.5), 2 * pi / 3}, {"acos(0.5)", math->acos(0.5), pi / 3},
        {"acos(0)", math->acos(0), pi / 2},           {"acos(-1)", math->acos(-1), pi},
        {"asin(-1)", math->asin(-1), -pi / 2},        {"asin(1)", math->asin(1), pi / 2},
    };
    // The tolerance is 1.6e-15, a few units in the last place: adjacent doubles near pi are about
    // 4.4e-16 apart.
    for (const auto& v : vectors) EXPECT_NEAR(v.got, v.want, 4e-16 * 4) << v.what;

    // The inputs mix signs, zero, a tiny value and values beyond 1, so the functions with a
    // limited domain are guarded one by one below.
    const double xs[] = {-0.9, -0.3, 0.0, 0.25, 0.7, 1.5, 3.0, 10.0, 1e-5, 123.456};
    for (double x : xs) {
        // pow and sqrt take the absolute value because a negative x would give NaN on both sides,
        // and EXPECT_NEAR fails on NaN.
        struct {
            const char* what;
            double got, want;
        } const cases[] = {
            {"atan", math->atan(x), std::atan(x)},
            {"atan2", math->atan2(x, 0.3), std::atan2(x, 0.3)},
            {"cos", math->cos(x), std::cos(x)},
            {"cosh", math->cosh(x), std::cosh(x)},
            {"exp", math->exp(x), std::exp(x)},
            {"fabs", math->fabs(x), std::fabs(x)},
            {"fmod", math->fmod(x, 0.7), std::fmod(x, 0.7)},
            {"pow", math->pow(std::fabs(x), 1.7), std::pow(std::fabs(x), 1.7)},
            {"sin", math->sin(x), std::sin(x)},
            {"sinh", math->sinh(x), std::sinh(x)},
            {"tan", math->tan(x), std::tan(x)},
            {"tanh", math->tanh(x), std::tanh(x)},
            {"sqrt", math->sqrt(std::fabs(x)), std::sqrt(std::fabs(x))},
            {"ceil", math->ceil(x), std::ceil(x)},
            {"floor", math->floor(x), std::floor(x)},
            {"ldexp", math->ldexp(x, 5), std::ldexp(x, 5)},
        };
        // The allowed error is absolute up to 1 and relative above it: exp(10) is about 22026, so
        // it may differ by about 2.2e-11, while sin stays within 1e-15.
        for (const auto& c : cases)
            EXPECT_NEAR(c.got, c.want, 1e-15 * std::max(1.0, std::fabs(c.want))) << c.what << "(" << x << ")";
        if (std::fabs(x) < 1) {
            EXPECT_NEAR(math->asin(x), std::asin(x), 1e-15) << x;
        }
        if (std::fabs(x) <= 1) {
            EXPECT_NEAR(math->acos(x), std::acos(x), 1e-15) << x;
        }
        // log(0) is minus infinity and the log of a negative is NaN; neither can be compared by
        // distance.
        if (x > 0) {
            EXPECT_NEAR(math->log(x), std::log(x), 1e-15 * std::max(1.0, std::fabs(std::log(x)))) << x;
            EXPECT_NEAR(math->log10(x), std::log10(x), 1e-15 * std::max(1.0, std::fabs(std::log10(x)))) << x;
        }
        // frexp and modf only take the number apart, so both parts must match exactly. For 10.0,
        // frexp gives 0.625 with exponent 4.
        int e1 = 0, e2 = 0;
        EXPECT_EQ(math->frexp(x, &e1), std::frexp(x, &e2));
        EXPECT_EQ(e1, e2);
        double w1 = 0, w2 = 0;
        EXPECT_EQ(math->modf(x, &w1), std::modf(x, &w2));
        EXPECT_EQ(w1, w2);
    }
    // NaN compares unequal even to itself, so results outside the domain need isnan instead of
    // EXPECT_EQ.
    EXPECT_TRUE(std::isnan(math->asin(2.0)));
    EXPECT_TRUE(std::isnan(math->log(-1.0)));
    EXPECT_EQ(math->GetHugeNum(), HUGE_VAL);
    EXPECT_EQ(math->finite(math->GetHugeNum()), 0);
    EXPECT_EQ(math->finite(-HUGE_VAL), 0);
    EXPECT_EQ(math->finite(NAN), 0);
    EXPECT_EQ(math->finite(1e308), 1);
    EXPECT_EQ(math->isnan(NAN), 1);
    EXPECT_EQ(math->isnan(1.0), 0);
    math->Release();
}

// The interrupt level decides whether the math answers. Each expected 0 differs from the true
// result (cos(0) is 1, sqrt(4) is 2, isnan(NAN) is 1), so a refusal can't pass for a computed
// value.
TEST_F(FacetsTest, MathLevels)
{
    auto* math = Facet<IasMath>(IID_IasMath);
    ASSERT_NE(math, nullptr);
    const KIRQL device = DISPATCH_LEVEL + 3;
    EXPECT_EQ(AtLevel(DISPATCH_LEVEL, [&] { return math->cos(0.0); }), 1.0) << "still answers at DISPATCH_LEVEL";
    EXPECT_EQ(AtLevel(device, [&] { return math->cos(0.0); }), 0.0);
    EXPECT_EQ(AtLevel(device, [&] { return math->sqrt(4.0); }), 0.0);
    EXPECT_EQ(AtLevel(device, [&] { return math->isnan(NAN); }), 0);
    // GetHugeNum and finite still give their normal answers at the level where cos, sqrt and isnan
    // give 0.
    EXPECT_EQ(AtLevel(device, [&] { return math->GetHugeNum(); }), HUGE_VAL);
    EXPECT_EQ(AtLevel(device, [&] { return math->finite(1.0); }), 1);
    BYTE area[112];
    EXPECT_EQ(AtLevel(device, [&] { return math->SaveFPU(area); }), TV_E_WRONG_IRQL);
    EXPECT_EQ(AtLevel(device, [&] { return math->RestoreFPU(area); }), TV_E_WRONG_IRQL);
    ULONG size = 0;
    // Asking for the buffer size works at the level that refuses the save and the restore, and 112
    // is the size of the areas used in these tests.
    EXPECT_EQ(AtLevel(device, [&] { return math->GetFPUBufSize(&size); }), S_OK);
    EXPECT_EQ(size, 112u);
    math->Release();
}

// Reads the x87 control word, which holds the rounding and precision modes; fnstcw stores it
// without first checking for pending floating-point exceptions.
unsigned short ControlWord()
{
    unsigned short word;
    __asm__ __volatile__("fnstcw %0" : "=m"(word));
    return word;
}

void SetControlWord(unsigned short word) { __asm__ __volatile__("fldcw %0" : : "m"(word)); }

// Changes the control word between the save and the restore, and expects the old word back at both
// levels where saving is allowed.
TEST_F(FacetsTest, FloatingPointStateIsSavedAndRestored)
{
    auto* math = Facet<IasMath>(IID_IasMath);
    ASSERT_NE(math, nullptr);
    const unsigned short before = ControlWord();
    for (KIRQL level : {KIRQL(PASSIVE_LEVEL), KIRQL(DISPATCH_LEVEL)}) {
        alignas(4) BYTE area[112];
        KIRQL old;
        KeRaiseIrql(level, &old);
        EXPECT_EQ(math->SaveFPU(area), S_OK);
        // Bits 10 and 11 select the x87 rounding mode. Flipping both guarantees a different word,
        // whatever the start: 0x037F becomes 0x0F7F.
        SetControlWord(before ^ 0x0C00);  // another rounding mode
        EXPECT_EQ(math->RestoreFPU(area), S_OK);
        KeLowerIrql(old);
        // The level is printed as an int because KIRQL is a character type and would otherwise
        // show as a raw character.
        EXPECT_EQ(ControlWord(), before) << int(level);
    }
    math->Release();
}

// The facet must answer just as IasSystem does, so the test compares the two and names no result
// code of its own. Both objects get the same path, module and name.
TEST_F(FacetsTest, KernelModuleWithoutLoader)
{
    auto* modules = Facet<IasKernelModule>(IID_IasKernelModule);
    ASSERT_NE(modules, nullptr);
    std::u16string path = u"\\SystemRoot\\x.dll";
    void* module = nullptr;
    void* function = nullptr;
    char name[] = "f";
    IasSystem* sys = nullptr;
    ASSERT_EQ(root->QueryInterface(IID_IasSystem, reinterpret_cast<void**>(&sys)), S_OK);
    EXPECT_EQ(modules->LoadModule(path.data(), &module), sys->LoadModule(path.data(), &module));
    EXPECT_EQ(modules->GetProcAddress(module, name, &function), sys->GetProcAddress(module, name, &function));
    EXPECT_EQ(modules->UnloadModule(module), sys->UnloadModule(module));
    sys->Release();
    modules->Release();
}

// Keeps the writes in the order they arrive, so one comparison checks address, width, value and
// sequence.
struct PortLog {
    std::vector<std::pair<ULONG, ULONG>> writes;  // (address, value)
};

// Reads give the address in the low half and the width in the high half.
ULONG ReadPort(PVOID, ULONG_PTR address, ULONG width) { return ULONG(address) | (width << 16); }
// The address is packed as in ReadPort: a one-byte write to 0x224 is logged as 0x10224. The
// context is the log pointer given when the ports were claimed.
void WritePort(PVOID context, ULONG_PTR address, ULONG width, ULONG value)
{
    static_cast<PortLog*>(context)->writes.push_back({ULONG(address) | (width << 16), value});
}

TEST_F(FacetsTest, PortIo)
{
    auto* ports = Facet<IhwReg>(IID_IhwReg);
    ASSERT_NE(ports, nullptr);
    PortLog log;
    // Claims 0x220 to 0x22F, which takes in 0x224 but not 0x300. The handlers hold a pointer to
    // log, so the claim has to end before log goes out of scope.
    ASSERT_EQ(TvHalClaimPorts(0x220, 16, ReadPort, WritePort, &log), STATUS_SUCCESS);
    auto* port = reinterpret_cast<void*>(0x224);
    EXPECT_EQ(ports->ReadPortByte(port), 0x24) << "the low byte of 0x10224";
    // The handler returns 0x20224 here and the word read keeps its low 16 bits. Only the dword
    // read shows the width as well.
    EXPECT_EQ(ports->ReadPortWord(port), 0x0224);
    EXPECT_EQ(AtLevel(DISPATCH_LEVEL + 3, [&] { return ports->ReadPortDword(port); }), 0x40224u);
    ports->WritePortByte(port, 0x11);
    ports->WritePortWord(port, 0x2233);
    ports->WritePortDword(port, 0x44556677);
    const std::vector<std::pair<ULONG, ULONG>> expected = {{0x10224, 0x11}, {0x20224, 0x2233}, {0x40224, 0x44556677}};
    EXPECT_EQ(log.writes, expected);
    EXPECT_EQ(ports->ReadPortByte(reinterpret_cast<void*>(0x300)), 0xFF) << "an unclaimed port";
    EXPECT_EQ(TvHalReleasePorts(0x220), STATUS_SUCCESS);
    ports->Release();
}

TEST(HwRegObject, LevelsAndLifetime)
{
    EXPECT_EQ(AtLevel(DISPATCH_LEVEL, [] { return hwReg::CreateHwRegObject(nullptr); }), nullptr);
    // reinterpret_cast doesn't adjust a pointer, so this chain relies on both interfaces sharing
    // one address.
    auto* object = reinterpret_cast<IhwReg*>(reinterpret_cast<ITvAggregatable*>(hwReg::CreateHwRegObject(nullptr)));
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(TvPoolOutstandingBytes(TV_POOL_TAG('P', 'c', 'N', 'w')), 12u);
    EXPECT_EQ(AtLevel(DISPATCH_LEVEL, [&] { return object->Init(nullptr); }), E_FAIL);
    EXPECT_EQ(object->Init(nullptr), S_OK);
    // Starts non-null to show that a query for an unsupported interface clears it.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(object->NonDelegatingQueryInterface(IID_IasMath, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(object->NonDelegatingQueryInterface(IID_IhwReg, nullptr), E_POINTER);
    EXPECT_EQ(object->NonDelegatingQueryInterface(IID_IhwReg, &out), S_OK);
    EXPECT_EQ(out, object);
    EXPECT_EQ(object->QueryInterface(IID_ITvUnknown, &out), S_OK) << "its own outer object";
    // Creation, the IhwReg query and the ITvUnknown query each hold one reference, 3 in all, so
    // this release leaves 2. The release at DISPATCH_LEVEL takes none away, and the last one frees
    // the 12 bytes of pool.
    EXPECT_EQ(object->NondelegatingRelease(), 2u);
    EXPECT_EQ(AtLevel(DISPATCH_LEVEL, [&] { return object->NondelegatingRelease(); }), 2u) << "kept above PASSIVE";
    EXPECT_EQ(object->NondelegatingRelease(), 1u);
    EXPECT_EQ(object->NondelegatingRelease(), 0u);
    EXPECT_EQ(TvPoolOutstandingBytes(TV_POOL_TAG('P', 'c', 'N', 'w')), 0u);
}

}  // namespace
