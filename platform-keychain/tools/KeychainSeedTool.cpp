// Seeds the keychain store named by the environment (MIRL_KEYCHAIN_STORE or
// HOME) with the items described on standard input. Exits 0 when every item
// was stored, 1 otherwise, so that tests written in any language can lay out
// items that only the legacy interface reads.

#include <MirlPlatformKeychain.h>

#include <iostream>
#include <iterator>
#include <string>

int main() {
    const std::string script{std::istreambuf_iterator<char>(std::cin),
                             std::istreambuf_iterator<char>()};
    if (MirlKeychainSeedItems(script.c_str()) != 1) {
        std::cerr << "mirl-keychain-seed: the script was not understood or not stored\n";
        return 1;
    }
    return 0;
}
