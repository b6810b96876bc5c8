// The stand-in bug check: the machine stops with a message naming the code.
#include "io.h"
#include "ntbase.h"
#include "verifier.h"

#include <cstdio>
#include <cstdlib>

namespace {

// Ends the process in place of NT's blue screen: one line on stderr with the stop code, its four
// parameters and whatever names are known, then an abort. KeBugCheck and ExRaiseStatus both end in
// KeBugCheckEx, which picks a second name by the code, since the first parameter means a status
// for one code and a broken rule for the two verifier codes. The lookups return an empty string
// for unknown values, so the numbers are printed in any case.
const char* BugCheckName(ULONG code)
{
    switch (code) {
    case APC_INDEX_MISMATCH:
        return "APC_INDEX_MISMATCH";
    case INVALID_AFFINITY_SET:
        return "INVALID_AFFINITY_SET";
    case INVALID_DATA_ACCESS_TRAP:
        return "INVALID_DATA_ACCESS_TRAP";
    case IRQL_NOT_GREATER_OR_EQUAL:
        return "IRQL_NOT_GREATER_OR_EQUAL";
    case IRQL_NOT_LESS_OR_EQUAL:
        return "IRQL_NOT_LESS_OR_EQUAL";
    case NO_EXCEPTION_HANDLING_SUPPORT:
        return "NO_EXCEPTION_HANDLING_SUPPORT";
    case MAXIMUM_WAIT_OBJECTS_EXCEEDED:
        return "MAXIMUM_WAIT_OBJECTS_EXCEEDED";
    case MUTEX_LEVEL_NUMBER_VIOLATION:
        return "MUTEX_LEVEL_NUMBER_VIOLATION";
    case SPIN_LOCK_ALREADY_OWNED:
        return "SPIN_LOCK_ALREADY_OWNED";
    case SPIN_LOCK_NOT_OWNED:
        return "SPIN_LOCK_NOT_OWNED";
    case THREAD_NOT_MUTEX_OWNER:
        return "THREAD_NOT_MUTEX_OWNER";
    case BAD_POOL_HEADER:
        return "BAD_POOL_HEADER";
    case MUST_SUCCEED_POOL_EMPTY:
        return "MUST_SUCCEED_POOL_EMPTY";
    case BAD_POOL_CALLER:
        return "BAD_POOL_CALLER";
    case TIMER_OR_DPC_INVALID:
        return "TIMER_OR_DPC_INVALID";
    case IRQL_UNEXPECTED_VALUE:
        return "IRQL_UNEXPECTED_VALUE";
    case DRIVER_IRQL_NOT_LESS_OR_EQUAL:
        return "DRIVER_IRQL_NOT_LESS_OR_EQUAL";
    case KMODE_EXCEPTION_NOT_HANDLED:
        return "KMODE_EXCEPTION_NOT_HANDLED";
    case MULTIPLE_IRP_COMPLETE_REQUESTS:
        return "MULTIPLE_IRP_COMPLETE_REQUESTS";
    case 0x4E:
        return "PFN_LIST_CORRUPT";
    case DRIVER_VERIFIER_DETECTED_VIOLATION:
        return "DRIVER_VERIFIER_DETECTED_VIOLATION";
    case DRIVER_VERIFIER_IOMANAGER_VIOLATION:
        return "DRIVER_VERIFIER_IOMANAGER_VIOLATION";
    case DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS:
        return "DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS";
    default:
        return "";
    }
}

// Names of the verifier's rules (the first parameter of its stop).
const char* RuleName(ULONG_PTR rule)
{
    // The texts begin with a colon because they are printed straight after the bug check's name. A
    // new rule needs a case here, or its stop shows only the number.
    switch (rule) {
    case TV_VERIFIER_LOCK_ORDER:
        return ": spin locks taken in inverse order, closing a cycle of lock orders";
    case TV_VERIFIER_LOWER_WITH_SPIN_LOCK:
        return ": IRQL lowered below DISPATCH_LEVEL with a spin lock held";
    case TV_VERIFIER_RELEASE_BELOW_DISPATCH:
        return ": KeReleaseSpinLockFromDpcLevel below DISPATCH_LEVEL";
    case TV_VERIFIER_ZW_PASSIVE:
        return ": Zw registry routine or ZwClose above PASSIVE_LEVEL";
    case TV_VERIFIER_PROBE_IRQL:
        return ": pages probed and locked at too high an IRQL";
    case TV_VERIFIER_PAGED_AT_DISPATCH:
        return ": paged pool touched at DISPATCH_LEVEL or above";
    case TV_VERIFIER_PAGED_CODE:
        return ": paged code above APC_LEVEL";
    case TV_VERIFIER_FREE_RUNNING_DPC:
        return ": memory freed while another thread runs its DPC routine";
    case TV_VERIFIER_FREE_RUNNING_COMPLETION:
        return ": memory freed while another thread runs its completion routine";
    case TV_VERIFIER_DISPATCH_HOLDS_SPIN_LOCK:
        return ": dispatch routine returned holding a spin lock";
    // CheckPoolLeftAtUnload stops with this rule; the other parameters are the driver object, the
    // bytes and the blocks left, and the tags are printed before the stop.
    case TV_VERIFIER_POOL_LEFT_AT_UNLOAD:
        return ": driver unloaded without freeing its pool allocations";
    default:
        return "";
    }
}

// Names of the I/O verifier's rules.
const char* IoRuleName(ULONG_PTR rule)
{
    // Kept apart from RuleName because the two verifier codes number their rules separately.
    return rule == TV_IOVERIFIER_IRQL_CHANGED ? ": IRQL changed in a dispatch routine" : "";
}

// Names of the statuses the kernel itself raises.
const char* StatusName(ULONG_PTR status)
{
    // The parameter is unsigned while NTSTATUS is signed, so it is cast back to compare with the
    // constants. The names begin with a space to stand apart from the bug check's name.
    switch (static_cast<NTSTATUS>(status)) {
    case STATUS_MUTANT_NOT_OWNED:
        return " STATUS_MUTANT_NOT_OWNED";
    case STATUS_SEMAPHORE_LIMIT_EXCEEDED:
        return " STATUS_SEMAPHORE_LIMIT_EXCEEDED";
    case STATUS_ACCESS_VIOLATION:
        return " STATUS_ACCESS_VIOLATION";
    case STATUS_MUTANT_LIMIT_EXCEEDED:
        return " STATUS_MUTANT_LIMIT_EXCEEDED";
    default:
        return "";
    }
}

}  // namespace

extern "C" VOID NTAPI KeBugCheckEx(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4)
{
    // For example, an access violation raised through ExRaiseStatus prints 0x0000001E with
    // 0xC0000005 as first parameter, then "KMODE_EXCEPTION_NOT_HANDLED STATUS_ACCESS_VIOLATION". A
    // code of none of the three kinds gets no second name.
    std::fprintf(stderr, "*** STOP: 0x%08lX (0x%08lX,0x%08lX,0x%08lX,0x%08lX) %s%s\n", code, p1, p2, p3, p4,
                 BugCheckName(code),
                 code == KMODE_EXCEPTION_NOT_HANDLED           ? StatusName(p1)
                 : code == DRIVER_VERIFIER_DETECTED_VIOLATION  ? RuleName(p1)
                 : code == DRIVER_VERIFIER_IOMANAGER_VIOLATION ? IoRuleName(p1)
                                                               : "");
    // abort need not flush streams, so the message is pushed out first.
    std::fflush(stderr);
    // Callers rely on this never returning: ZwLoadDriver, for one, has no other way out after its
    // IRQL check. SIGABRT also lets a debugger or a core dump show the stack of the failing call.
    std::abort();
}

extern "C" VOID NTAPI KeBugCheck(ULONG code) { KeBugCheckEx(code, 0, 0, 0, 0); }

// Nothing is thrown or unwound: a raised status stops the machine at once, and no handler in the
// driver gets to see it.
extern "C" VOID NTAPI ExRaiseStatus(NTSTATUS status)
{
    // The second parameter is the address ExRaiseStatus returns to, which points at the code that
    // raised the status. It has to be read in this function; a helper would see its own caller
    // instead.
    KeBugCheckEx(KMODE_EXCEPTION_NOT_HANDLED, static_cast<ULONG>(status),
                 reinterpret_cast<ULONG_PTR>(__builtin_return_address(0)), 0, 0);
}
