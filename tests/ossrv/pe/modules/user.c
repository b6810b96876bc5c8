/* A module that imports another module from its own folder. Exports of
   basic.dll are undecorated: a routine without arguments is called the
   same way under either convention. */
__declspec(dllimport) int __cdecl SumTable(void);
__declspec(dllimport) int __cdecl Scaled(int factor);

__declspec(dllexport) int __stdcall Twice(void) { return SumTable() + Scaled(1) + Scaled(4); }

int __stdcall DllMain(void* module, unsigned long reason, void* reserved)
{
    (void)module;
    (void)reason;
    (void)reserved;
    return 1;
}
