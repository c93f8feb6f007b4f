#include <gtest/gtest.h>

#include "dev/uart.h"
#include "mem/bus.h"

namespace rov {
namespace {

constexpr uint32_t B = Uart::kBase[0];

struct UartTest : ::testing::Test {
    Bus bus{1 << 16};
    EventQueue ev;
    Uart uart{"uart0", ev};
    StringPort *port;
    bool irq = false;

    UartTest()
    {
        auto p = std::make_unique<StringPort>();
        port = p.get();
        port->eof_at_end = false;  // tests add input as they go
        uart.attach(std::move(p));
        bus.map(B, Uart::kSize, &uart);
        uart.irq.connect([this](bool v) { irq = v; });
        // As the kernel's early console sets it up: 8N1, divisor 44 (115200 baud).
        wr(Uart::LCR, 0x83);
        wr(Uart::DLL, 44);
        wr(Uart::DLM, 0);
        wr(Uart::LCR, 0x03);
        wr(Uart::FCR, 0x07);
    }
    uint8_t rd(unsigned reg)
    {
        uint32_t v = 0xdeadbeef;
        EXPECT_TRUE(bus.read(B + 4 * reg, 4, v));
        EXPECT_LE(v, 0xffu);
        return uint8_t(v);
    }
    void wr(unsigned reg, uint8_t v) { EXPECT_TRUE(bus.write(B + 4 * reg, 4, v)); }
    void run(uint64_t cycles) { ev.advance_to(ev.now() + cycles); }
};

TEST_F(UartTest, TransmitTakesCharacterTimesFromTheDivisor)
{
    // 10 bits of 16 clocks at 81 MHz / 44, in 540 MHz cycles.
    const uint64_t ct = (10 * 16 * 44 * kCpuHz + Uart::kClockHz - 1) / Uart::kClockHz;
    EXPECT_EQ(uart.char_cycles(), ct);
    EXPECT_EQ(rd(Uart::LSR), Uart::LSR_THRE | Uart::LSR_TEMT);
    wr(Uart::THR, 'a');
    EXPECT_EQ(rd(Uart::LSR), Uart::LSR_THRE) << "first byte goes straight to the shifter";
    wr(Uart::THR, 'b');
    EXPECT_EQ(rd(Uart::LSR), 0);
    run(ct - 1);
    EXPECT_EQ(port->out, "");
    run(1);
    EXPECT_EQ(port->out, "a");
    EXPECT_EQ(rd(Uart::LSR), Uart::LSR_THRE);
    run(ct);
    EXPECT_EQ(port->out, "ab");
    EXPECT_EQ(rd(Uart::LSR), Uart::LSR_THRE | Uart::LSR_TEMT);
    // Seven data bits, parity and two stop bits make an 11-bit character.
    wr(Uart::LCR, 0x0e);
    EXPECT_EQ(uart.char_cycles(), (11 * 16 * 44 * kCpuHz + Uart::kClockHz - 1) / Uart::kClockHz);
}

TEST_F(UartTest, TransmitInterruptIsReRaisedByWritingIer)
{
    // The driver's start-up test: enable, read IIR, disable, enable, read IIR.
    wr(Uart::IER, Uart::IER_THRI);
    EXPECT_TRUE(irq);
    EXPECT_EQ(rd(Uart::IIR), 0xc2);
    EXPECT_FALSE(irq) << "identifying the interrupt acknowledges it";
    EXPECT_EQ(rd(Uart::IIR), 0xc1);
    wr(Uart::IER, 0);
    wr(Uart::IER, Uart::IER_THRI);
    EXPECT_EQ(rd(Uart::IIR), 0xc2) << "re-raised while the transmitter is empty";
    // Writing THR acknowledges it too; it comes back when the FIFO drains.
    wr(Uart::IER, Uart::IER_THRI);
    wr(Uart::THR, 'x');
    wr(Uart::THR, 'y');
    EXPECT_FALSE(irq);
    run(uart.char_cycles());
    EXPECT_TRUE(irq);
    EXPECT_EQ(rd(Uart::IIR), 0xc2);
    // IER keeps only its four interrupt bits.
    wr(Uart::IER, 0xff);
    EXPECT_EQ(rd(Uart::IER), 0x0f);
    wr(Uart::IER, 0);
    EXPECT_FALSE(irq);
}

TEST_F(UartTest, ReceiveTriggerLevelAndTimeout)
{
    const uint64_t ct = uart.char_cycles();
    port->in = "hi";
    wr(Uart::FCR, 0x81);  // FIFO on, trigger at 8 bytes
    wr(Uart::IER, Uart::IER_RDI);
    run(3 * ct);
    EXPECT_EQ(rd(Uart::LSR) & Uart::LSR_DR, Uart::LSR_DR);
    EXPECT_FALSE(irq) << "below the trigger level";
    run(4 * ct);
    EXPECT_TRUE(irq) << "a single keystroke arrives through the time-out";
    EXPECT_EQ(rd(Uart::IIR), 0xcc);
    EXPECT_EQ(rd(Uart::RBR), 'h');
    EXPECT_EQ(rd(Uart::RBR), 'i');
    EXPECT_FALSE(irq);
    EXPECT_EQ(rd(Uart::LSR) & Uart::LSR_DR, 0);

    port->in += "0123456789";
    run(8 * ct + 1);
    EXPECT_TRUE(irq);
    EXPECT_EQ(rd(Uart::IIR), 0xc4) << "trigger level reached";
}

TEST_F(UartTest, HostInputWaitsForRoomInsteadOfOverrunning)
{
    std::string text;
    for (int i = 0; i < 40; i++)
        text.push_back(char('A' + i % 26));
    port->in = text;
    wr(Uart::IER, Uart::IER_RDI);
    run(100 * uart.char_cycles());
    std::string got;
    for (int i = 0; i < 16; i++)
        got.push_back(char(rd(Uart::RBR)));
    EXPECT_EQ(rd(Uart::LSR) & Uart::LSR_OE, 0);
    for (int i = 0; i < 4 && got.size() < text.size(); i++) {
        run(20 * uart.char_cycles());
        while (rd(Uart::LSR) & Uart::LSR_DR)
            got.push_back(char(rd(Uart::RBR)));
    }
    EXPECT_EQ(got, text);
    // A guest that polls without interrupts gets input too.
    wr(Uart::IER, 0);
    port->in += "z";
    run(uart.char_cycles());
    EXPECT_EQ(rd(Uart::LSR) & Uart::LSR_DR, Uart::LSR_DR);
    EXPECT_EQ(rd(Uart::RBR), 'z');
}

TEST_F(UartTest, LoopbackKeepsBytesInsideAndMirrorsModemLines)
{
    EXPECT_EQ(rd(Uart::MSR) & 0xf0, Uart::MSR_DCD | Uart::MSR_DSR | Uart::MSR_CTS);
    wr(Uart::MCR, Uart::MCR_LOOP | Uart::MCR_OUT2 | Uart::MCR_RTS);
    EXPECT_EQ(rd(Uart::MSR) & 0xf0, 0x90) << "DCD and CTS looped back";
    EXPECT_EQ(rd(Uart::MSR) & 0x0f, 0) << "change bits clear on read";
    wr(Uart::MCR, Uart::MCR_LOOP | Uart::MCR_OUT2 | Uart::MCR_RTS | Uart::MCR_DTR);
    EXPECT_EQ(rd(Uart::MSR), 0xb0 | Uart::MSR_DDSR);
    for (char c : std::string("loop"))
        wr(Uart::THR, uint8_t(c));
    run(5 * uart.char_cycles());
    std::string got;
    while (rd(Uart::LSR) & Uart::LSR_DR)
        got.push_back(char(rd(Uart::RBR)));
    EXPECT_EQ(got, "loop");
    EXPECT_EQ(port->out, "");
    wr(Uart::MCR, 0);
    EXPECT_EQ(rd(Uart::MSR) & 0xf0, 0xb0);
    EXPECT_NE(rd(Uart::LSR), 0xff);
}

}  // namespace
}  // namespace rov

namespace rov {
namespace {

// A scripted terminal types each line only once the guest has printed what
// the line waits for, and never sooner.
TEST(ScriptPortTest, TypesOnlyAfterTheAwaitedOutput)
{
    EventQueue ev;
    Uart uart{"uart0", ev};
    auto p = std::make_unique<ScriptPort>();
    ScriptPort *port = p.get();
    std::string err;
    ASSERT_TRUE(port->parse("# a comment\n"
                            "wait login: \n"
                            "send root\\n\n"
                            "\n"
                            "wait \"$ \"\n"
                            "send ^C^?^z\\x41\\^\\\\\n",
                            err))
        << err;
    uart.attach(std::move(p));
    Bus bus{1 << 16};
    bus.map(Uart::kBase[0], Uart::kSize, &uart);
    auto wr = [&](unsigned reg, uint8_t v) { bus.write(Uart::kBase[0] + 4 * reg, 4, v); };
    auto rd = [&](unsigned reg) {
        uint32_t v = 0;
        bus.read(Uart::kBase[0] + 4 * reg, 4, v);
        return uint8_t(v);
    };
    auto drain = [&] {
        std::string got;
        ev.advance_to(ev.now() + 40 * uart.char_cycles());
        while (rd(Uart::LSR) & Uart::LSR_DR)
            got.push_back(char(rd(Uart::RBR)));
        return got;
    };
    auto say = [&](const char *s) {
        for (; *s; s++)
            port->put(uint8_t(*s));
    };
    wr(Uart::FCR, 0x01);
    wr(Uart::IER, Uart::IER_RDI);
    EXPECT_EQ(drain(), "");
    say("login");
    EXPECT_EQ(drain(), "");  // not the whole text yet
    say(": ");
    EXPECT_EQ(drain(), "root\n");
    // Output before the first match does not count for the second wait.
    EXPECT_EQ(drain(), "");
    say("$ ");
    EXPECT_EQ(drain(), std::string("\x03\x7f\x1a" "A^\\"));
    EXPECT_EQ(port->get(), HostPort::kEof);
}

TEST(ScriptPortTest, RefusesWhatItDoesNotUnderstand)
{
    for (const char *bad : {"type abc\n", "send\n", "send ^\n", "send \\q\n", "wait \\x4\n", "send ^1\n"}) {
        ScriptPort port;
        std::string err;
        EXPECT_FALSE(port.parse(bad, err)) << bad;
        EXPECT_NE(err.find("line 1"), std::string::npos) << err;
    }
}

}  // namespace
}  // namespace rov

namespace rov {
namespace {

// The register-write log names the divisor latch while LCR opens it and
// leaves the transmitted data out.
TEST_F(UartTest, RegisterWriteLogFollowsTheDivisorLatch)
{
    std::string log;
    uart.on_register_write = [&](const char *reg, uint8_t v) {
        char line[32];
        std::snprintf(line, sizeof line, "%s=%02x ", reg, v);
        log += line;
    };
    wr(Uart::LCR, 0x93);
    wr(Uart::DLL, 44);
    wr(Uart::DLM, 0);
    wr(Uart::LCR, 0x13);
    wr(Uart::THR, 'x');
    wr(Uart::IER, 0x05);
    wr(Uart::FCR, 0x81);
    wr(Uart::MCR, 0x0b);
    EXPECT_EQ(log, "LCR=93 DLL=2c DLM=00 LCR=13 IER=05 FCR=81 MCR=0b ");
}

}  // namespace
}  // namespace rov

namespace rov {
namespace {

// A wait that outlasts the script's time-out ends the run instead of
// letting an idle guest wait for ever.
TEST(ScriptPortTest, AWaitTooLongIsReported)
{
    ScriptPort port;
    std::string err, why;
    ASSERT_TRUE(port.parse("timeout 2\nwait never\nsend x\n", err)) << err;
    uint64_t now = 0;
    port.clock = [&] { return now; };
    port.on_stuck = [&](const std::string &w) { why = w; };
    EXPECT_EQ(port.get(), HostPort::kNone);
    now = 2 * kCpuHz;
    EXPECT_EQ(port.get(), HostPort::kNone);
    now = 3 * kCpuHz;
    EXPECT_EQ(port.get(), HostPort::kEof);
    EXPECT_NE(why.find("'never'"), std::string::npos) << why;
}

}  // namespace
}  // namespace rov
