/* The demo's image, laid out as the platform lays out a game: code low in
 * the guest map with the import stubs closing it, constants after it, then
 * one writable segment with the TLS image, the descriptors, the TOC, data
 * and .bss. The C program's own constructor and destructor lists are not
 * kept: the start-up code walks its own table. */
ENTRY(crt_entry_opd)
PHDRS
{
  text PT_LOAD FLAGS(5);
  data PT_LOAD FLAGS(6);
  tls PT_TLS;
}
SECTIONS
{
  . = 0x10200;
  .text : {
    *(.text .text.*)
    *(.sfpr .glink)
    *(.stubs)
  } :text
  .rodata : { *(.rodata .rodata.*) } :text
  . = ALIGN(0x10000);
  .tdata : { *(.tdata .tdata.*) } :data :tls
  .tbss : { *(.tbss .tbss.*) } :data :tls
  .opd : ALIGN(8) { KEEP(*(.opd)) } :data
  .branch_lt : ALIGN(8) { *(.branch_lt) } :data
  .got : ALIGN(256) { *(.got .toc) } :data
  .data : { *(.data .data.*) } :data
  .bss : { *(.bss .bss.*) *(COMMON) } :data
  /DISCARD/ : {
    *(.init_array* .fini_array* .ctors* .dtors*)
    *(.note .note.* .comment .eh_frame .gnu.attributes)
  }
}
