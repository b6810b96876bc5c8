/* Calls into the host as Win32 code may make them, with the stack at
   4 mod 16 at the call instruction (the i386 ABI of the host's compiler
   promises 0 mod 16). A test library includes it in one source file. */
#ifndef MISALIGNED_H
#define MISALIGNED_H

#include "plugin_abi.h"

/* CallMisaligned(fn, n, words): pushes the n words (the first last) so
   that the stack pointer is 4 mod 16 at the call, calls fn and restores
   the stack whatever fn's convention; eax:edx or st0 come back. */
unsigned long long __cdecl CallMisaligned(const void* fn, ULONG n, const ULONG* words);
double __cdecl CallMisalignedDouble(const void* fn, ULONG n, const ULONG* words);
ULONG g_callEsp; /* the stack pointer at the last such call */
__asm__(
    ".text\n"
    ".globl _CallMisaligned\n"
    ".globl _CallMisalignedDouble\n"
    "_CallMisaligned:\n"
    "_CallMisalignedDouble:\n"
    "  pushl %ebp\n"
    "  movl %esp, %ebp\n"
    "  pushl %esi\n"
    "  pushl %edi\n"
    "  pushl %ebx\n"
    "  movl 8(%ebp), %eax\n"
    "  movl 12(%ebp), %ecx\n"
    "  movl 16(%ebp), %esi\n"
    "  movl %esp, %ebx\n"
    "  leal -64(%esp), %edx\n"
    "  andl $-16, %edx\n"
    "  leal 4(%edx,%ecx,4), %esp\n"
    "1:\n"
    "  testl %ecx, %ecx\n"
    "  jz 2f\n"
    "  decl %ecx\n"
    "  pushl (%esi,%ecx,4)\n"
    "  jmp 1b\n"
    "2:\n"
    "  movl %esp, _g_callEsp\n"
    "  call *%eax\n"
    "  movl %ebx, %esp\n"
    "  popl %ebx\n"
    "  popl %edi\n"
    "  popl %esi\n"
    "  popl %ebp\n"
    "  ret\n");

#endif
