#pragma once
// Seeded normal variates that repeat exactly on every platform.
//
// The engine is std::mt19937_64, whose output the C++ standard fixes for a
// given seed. std::normal_distribution is not used: each standard library
// turns the engine's output into variates its own way. Here a uniform is the
// engine's top 53 bits scaled to [0, 1), and the variates come from the
// Marsaglia polar method, whose logarithm is our own (`portable_log`) built
// from IEEE basic operations only, since libm's log may differ in the last
// place between platforms. Every step is a single rounded +, −, ×, ÷ or
// square root, never fused into a multiply-add, so the same seed gives the
// same doubles everywhere.
//
// A RandomNormal is a plain value: not shared between threads, no files.

#include <cstdint>
#include <random>

namespace marrowkit::core {

class RandomNormal {
 public:
  explicit RandomNormal(std::uint64_t seed);

  // The next standard normal variate (mean 0, standard deviation 1).
  double standard();
  // mean + sd × the next standard variate; an sd of 0 gives the mean exactly.
  double normal(double mean, double sd);
  // The next uniform variate in [0, 1), a multiple of 2^-53.
  double uniform();

 private:
  std::mt19937_64 engine_;
  double spare_ = 0.0;
  bool has_spare_ = false;
};

// The natural logarithm of a finite x > 0 from IEEE basic operations only:
// within a few units in the last place of the true value, and bit-for-bit the
// same on every platform. NaN for x ≤ 0, NaN or infinity.
double portable_log(double x);

}  // namespace marrowkit::core
