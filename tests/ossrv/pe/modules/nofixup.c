/* A module with no absolute address in it: the linker writes no relocation
 * directory and leaves the "relocations stripped" flag clear, so it runs
 * wherever it is placed. */
int __stdcall DllMain(void* module, unsigned long reason, void* reserved)
{
    (void)module;
    (void)reason;
    (void)reserved;
    return 1;
}

__declspec(dllexport) int __stdcall Answer(int x) { return x * 6 + 42; }
