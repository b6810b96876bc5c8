/* A module whose entry point refuses the process attach. */
int __stdcall DllMain(void* module, unsigned long reason, void* reserved)
{
    (void)module;
    (void)reserved;
    return reason == 1 ? 0 : 1;
}
