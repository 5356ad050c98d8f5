// Reproducible file contents for tests and benchmarks: size pseudo-random bytes, the same for
// the same seed.
#ifndef VESK_TESTS_SUPPORT_RANDOMBYTES_H
#define VESK_TESTS_SUPPORT_RANDOMBYTES_H

#include <cstddef>
#include <random>
#include <string>

namespace Vesk {
namespace test {

inline std::string RandomBytes(size_t size, unsigned seed = 7) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(random());
    }
    return bytes;
}

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_SUPPORT_RANDOMBYTES_H
