/* The nRF51822 of the micro:bit as QEMU models it: 256 KiB of flash at 0,
 * 16 KiB of RAM at 0x20000000. */
MEMORY {
  flash (rx) : ORIGIN = 0x00000000, LENGTH = 256K
  ram (rwx)  : ORIGIN = 0x20000000, LENGTH = 16K
}
ENTRY(reset)
SECTIONS {
  .text : { KEEP(*(.vectors)) *(.text*) *(.rodata*) . = ALIGN(4); } > flash
  .data : { _data = .; *(.data*) . = ALIGN(4); _edata = .; } > ram AT > flash
  _data_load = LOADADDR(.data);
  .bss (NOLOAD) : { _bss = .; *(.bss*) *(COMMON) . = ALIGN(4); _ebss = .; } > ram
  _stack_top = ORIGIN(ram) + LENGTH(ram);
}
