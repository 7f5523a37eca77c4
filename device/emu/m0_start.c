/* Start-up code for a Cortex-M0 under QEMU (-M microbit): the vector table,
 * RAM set up, main, then the exit; output through semihosting. */
#include <stdint.h>

#include "m0_board.h"

extern uint32_t _data, _edata, _data_load, _bss, _ebss, _stack_top;
int main(void);
void reset(void);

/* The vector table: the initial stack pointer and the reset handler. */
struct vectors {
    uint32_t* stack;
    void (*reset)(void);
};
__attribute__((section(".vectors"), used)) static const struct vectors vectors = {&_stack_top,
                                                                                  reset};

static uint32_t semihost(uint32_t op, const void* arg) {
    register uint32_t r0 __asm__("r0") = op;
    register const void* r1 __asm__("r1") = arg;
    __asm__ volatile("bkpt 0xAB" : "+r"(r0) : "r"(r1) : "memory");
    return r0;
}

void board_print(const char* s) {
    (void)semihost(0x04, s); /* SYS_WRITE0 */
}

void board_exit(int status) {
    static uint32_t block[2];
    block[0] = status == 0 ? 0x20026u : 0x20023u; /* application exit / run-time error */
    block[1] = (uint32_t)status;
    (void)semihost(0x18, (void*)block[0]); /* SYS_EXIT (32-bit: the reason itself) */
    for (;;) {
    }
}

/* TIMER0 of the nRF51: 32 bits at 16 MHz. Under -icount shift=0 an
 * instruction takes 1 ns, so a tick is 62.5 instructions. */
#define TIMER0(off) (*(volatile uint32_t*)(0x40008000u + (off)))
void board_timer_start(void) {
    TIMER0(0x504) = 0; /* MODE: timer */
    TIMER0(0x508) = 3; /* BITMODE: 32 bits */
    TIMER0(0x510) = 0; /* PRESCALER: 16 MHz */
    TIMER0(0x00C) = 1; /* CLEAR */
    TIMER0(0x000) = 1; /* START */
}
uint32_t board_ticks(void) {
    TIMER0(0x040) = 1; /* CAPTURE[0] */
    return TIMER0(0x540);
}

void reset(void) {
    uint32_t *src = &_data_load, *dst = &_data;
    while (dst < &_edata) *dst++ = *src++;
    for (dst = &_bss; dst < &_ebss;) *dst++ = 0;
    board_exit(main());
}

/* What the compiler may call for a struct copy or a clear. */
void* memcpy(void* d, const void* s, unsigned n) {
    uint8_t* a = d;
    const uint8_t* b = s;
    while (n--) *a++ = *b++;
    return d;
}
void* memset(void* d, int c, unsigned n) {
    uint8_t* a = d;
    while (n--) *a++ = (uint8_t)c;
    return d;
}
