# The i686 mingw toolchain that builds the PE modules tests load: plug-in
# libraries and modules for the loader. TV_MINGW_MODULE_FLAGS make a
# freestanding module linked away from where Linux maps programs, entered at
# DllMain, exports without decoration, stripped. Tests that need the
# toolchain are skipped with a warning where it is missing.
find_program(TV_MINGW_GCC i686-w64-mingw32-gcc)
find_program(TV_MINGW_OBJDUMP i686-w64-mingw32-objdump)
set(TV_MINGW_MODULE_FLAGS -O1 -shared -nostdlib -ffreestanding -fno-builtin -fno-asynchronous-unwind-tables
    -Wl,--image-base,0x30000000 -Wl,-e,_DllMain@12 -Wl,--kill-at -s)
