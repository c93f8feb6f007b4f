// Line speeds: the speed codes of the control flags and the rates they
// stand for.
#include <vexlo/tty.h>

namespace {

constexpr u32 baud_table[] = {0,      50,      75,      110,     134,     150,     200,     300,
                              600,    1200,    1800,    2400,    4800,    9600,    19200,   38400,
                              57600,  115200,  230400,  460800,  500000,  576000,  921600,  1000000,
                              1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000};
constexpr u32 baud_bits[] = {B0,      B50,      B75,      B110,     B134,     B150,     B200,     B300,
                             B600,    B1200,    B1800,    B2400,    B4800,    B9600,    B19200,   B38400,
                             B57600,  B115200,  B230400,  B460800,  B500000,  B576000,  B921600,  B1000000,
                             B1152000, B1500000, B2000000, B2500000, B3000000, B3500000, B4000000};
constexpr int n_baud_table = sizeof(baud_table) / sizeof(baud_table[0]);

}  // namespace

extern "C" {

int tty_termios_baud_rate(struct ktermios *termios)
{
    unsigned int cbaud = termios->c_cflag & CBAUD;
    if (cbaud == BOTHER)
        return termios->c_ospeed;
    if (cbaud & CBAUDEX) {
        cbaud &= ~CBAUDEX;
        if (cbaud < 1 || cbaud + 15 > n_baud_table)
            termios->c_cflag &= ~CBAUDEX;
        else
            cbaud += 15;
    }
    return baud_table[cbaud];
}

int tty_termios_input_baud_rate(struct ktermios *termios)
{
    unsigned int cbaud = (termios->c_cflag >> IBSHIFT) & CBAUD;
    if (cbaud == B0)
        return tty_termios_baud_rate(termios);
    if (cbaud == BOTHER)
        return termios->c_ispeed;
    if (cbaud & CBAUDEX) {
        cbaud &= ~CBAUDEX;
        if (cbaud < 1 || cbaud + 15 > n_baud_table)
            termios->c_cflag &= ~(CBAUDEX << IBSHIFT);
        else
            cbaud += 15;
    }
    return baud_table[cbaud];
}

// Stores the speeds, choosing a standard code when one is within 2% of the
// rate and BOTHER otherwise.
void tty_termios_encode_baud_rate(struct ktermios *termios, u32 ibaud, u32 obaud)
{
    int i = 0;
    int ifound = -1, ofound = -1;
    int iclose = ibaud / 50, oclose = obaud / 50;
    int ibinput = 0;
    if (obaud == 0)
        ibaud = 0;
    termios->c_ispeed = ibaud;
    termios->c_ospeed = obaud;
    if (((termios->c_cflag >> IBSHIFT) & CBAUD) != B0)
        ibinput = 1;
    if ((termios->c_cflag & CBAUD) == BOTHER)
        oclose = 0;
    if (((termios->c_cflag >> IBSHIFT) & CBAUD) == BOTHER)
        iclose = 0;
    termios->c_cflag &= ~CBAUD;
    termios->c_cflag &= ~(CBAUD << IBSHIFT);
    do {
        if (obaud - oclose <= baud_table[i] && obaud + oclose >= baud_table[i]) {
            termios->c_cflag |= baud_bits[i];
            ofound = i;
        }
        if (ibaud - iclose <= baud_table[i] && ibaud + iclose >= baud_table[i]) {
            if (ofound == i && !ibinput) {
                ifound = i;
            } else {
                ifound = i;
                termios->c_cflag |= (baud_bits[i] << IBSHIFT);
            }
        }
    } while (++i < n_baud_table);
    if (ofound == -1)
        termios->c_cflag |= BOTHER;
    if (ifound == -1 && (ibaud != obaud || ibinput))
        termios->c_cflag |= (BOTHER << IBSHIFT);
}

void tty_termios_copy_hw(struct ktermios *new_, struct ktermios *old)
{
    new_->c_cflag &= HUPCL | CREAD | CLOCAL;
    new_->c_cflag |= old->c_cflag & ~(HUPCL | CREAD | CLOCAL);
    new_->c_ispeed = old->c_ispeed;
    new_->c_ospeed = old->c_ospeed;
}

int tty_termios_hw_change(struct ktermios *a, struct ktermios *b)
{
    if (a->c_ispeed != b->c_ispeed || a->c_ospeed != b->c_ospeed)
        return 1;
    if ((a->c_cflag ^ b->c_cflag) & ~(HUPCL | CREAD | CLOCAL))
        return 1;
    return 0;
}

}  // extern "C"
