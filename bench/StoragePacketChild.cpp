// The smallest bootstrap child: one 44-byte key packet on descriptor 3, then
// exit with status 0.

#include <unistd.h>

int main() {
    unsigned char packet[44] = {'M', 'I', 'R', 'L', 'M', 'K', '1', 0, 1, 0, 0, 32};
    for (int i = 12; i < 44; ++i) {
        packet[i] = static_cast<unsigned char>(i);
    }
    return write(3, packet, sizeof packet) == static_cast<ssize_t>(sizeof packet) ? 0 : 1;
}
