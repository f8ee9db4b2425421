// The FFT wrapper and the windowed frame analysis, checked against a plain
// DFT computed here in double precision.
#include "fft.hh"
#include "wmcommon.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <thread>
#include <vector>

namespace {

// Direct sum over all samples for each bin, so the cost grows with n squared. Real input makes the
// upper bins conjugates of the lower ones, hence only n / 2 + 1 are computed. Reducing k * i
// modulo n keeps the angle within one turn: for n = 1024, k = 512, i = 3 the product 1536 becomes
// 512, an angle of -pi and a factor of -1.
std::vector<std::complex<double>>
reference_dft (const std::vector<double>& x)
{
  const size_t n = x.size();
  std::vector<std::complex<double>> out (n / 2 + 1);
  for (size_t k = 0; k <= n / 2; k++)
    for (size_t i = 0; i < n; i++)
      out[k] += x[i] * std::polar (1.0, -2 * M_PI * double (k * i % n) / n);
  return out;
}

std::vector<float>
random_signal (size_t n, unsigned seed)
{
  std::mt19937 rng (seed);
  std::uniform_real_distribution<float> dist (-1, 1);
  std::vector<float> v (n);
  for (auto& x : v)
    x = dist (rng);
  return v;
}

} // namespace

TEST (FFT, WindowShape)
{
  const std::vector<float> w = FFTAnalyzer::gen_normalized_window (1024);
  ASSERT_EQ (w.size(), 1024u);
  EXPECT_EQ (w[0], 0.0f);

  double sum = 0;
  for (size_t i = 0; i < w.size(); i++)
    {
      sum += w[i];
      EXPECT_LE (w[i], w[512]) << i;
      // The mirror of index 0 would be 1024, one past the end.
      if (i > 0)
        {
          EXPECT_FLOAT_EQ (w[i], w[1024 - i]) << i;   // symmetric around the peak
        }
    }
  EXPECT_NEAR (sum, 2.0, 1e-5);
  EXPECT_NEAR (w[512], 2.0 / 512, 1e-7);   // raised cosine of sum 512, scaled to 2

  // Inside -1..1 these are values of 0.5 + 0.5 * cos (pi * x). In double precision cos (pi / 2) is
  // about 6e-17 rather than 0, so the comparison needs a small tolerance.
  struct { double x, value; } cases[] = { { -2, 0 }, { -1.0001, 0 }, { -1, 0 }, { -0.5, 0.5 }, { 0, 1 }, { 0.5, 0.5 }, { 1, 0 }, { 7, 0 } };
  for (auto& c : cases)
    EXPECT_NEAR (window_cos (c.x), c.value, 1e-15) << c.x;
}

TEST (FFT, ForwardMatchesDftAndInverseIsUnscaled)
{
  for (size_t n : { 1024, 256 })
    {
      FFTProcessor processor (n);
      const std::vector<float> x = random_signal (n, n);
      const std::vector<std::complex<float>> spectrum = processor.fft (x);
      const std::vector<std::complex<double>> ref = reference_dft (std::vector<double> (x.begin(), x.end()));
      ASSERT_EQ (spectrum.size(), n / 2 + 1);
      for (size_t k = 0; k < spectrum.size(); k++)
        ASSERT_LT (std::abs (std::complex<double> (spectrum[k]) - ref[k]), 1e-3) << k;

      const std::vector<float> back = processor.ifft (spectrum);
      ASSERT_EQ (back.size(), n);
      // A forward and an inverse transform together multiply by n, so 0.5 comes back as 512 for n
      // = 1024. Neighbouring floats are about 6e-5 apart there, which the tolerance has to cover.
      for (size_t i = 0; i < n; i++)
        ASSERT_NEAR (back[i], x[i] * n, 1e-3) << i;
    }

  // a cosine of amplitude 1 on bin 37 gives magnitude n / 2 there and nothing elsewhere
  FFTProcessor processor (1024);
  std::vector<float> cosine (1024);
  // Exactly 37 periods fit into the 1024 samples, so nothing leaks into other bins. The energy is
  // split between bin 37 and its conjugate 987, which is not part of the output.
  for (size_t i = 0; i < cosine.size(); i++)
    cosine[i] = cos (2 * M_PI * 37 * i / 1024);
  const auto spectrum = processor.fft (cosine);
  for (size_t k = 0; k < spectrum.size(); k++)
    EXPECT_NEAR (std::abs (spectrum[k]), k == 37 ? 512.0 : 0.0, 1e-3) << k;
}

TEST (FFT, BufferInterfaceMatchesVectorInterface)
{
  FFTProcessor processor (1024);
  const std::vector<float> x = random_signal (1024, 3);
  std::copy (x.begin(), x.end(), processor.in());
  processor.fft();
  // Copied into a separate vector before the same processor runs again below; 513 is 1024 / 2 + 1
  // bins.
  const std::vector<std::complex<float>> in_place (processor.out(), processor.out() + 513);
  EXPECT_EQ (in_place, processor.fft (x));
}

// Processors made and used on several threads at once share the cached
// plans but never each other's buffers.
TEST (FFT, ConcurrentProcessors)
{
  const std::vector<float> x = random_signal (1024, 4);
  const std::vector<std::complex<float>> expected = FFTProcessor (1024).fft (x);

  const int n_threads = 8;
  // Not a vector of bool, whose packed bits would make writes by different threads to neighbouring
  // elements a data race.
  std::vector<int> ok (n_threads);
  std::vector<std::thread> threads;
  for (int t = 0; t < n_threads; t++)
    threads.emplace_back ([&, t] {
      bool good = true;
      for (int round = 0; round < 20; round++)
        {
          // Odd rounds share size 1024 between the threads, even rounds use a size of the thread's
          // own, from 512 to 960. For a constant input of ones bin 0 is the sum, for example 704
          // for t = 3, which a float holds exactly.
          FFTProcessor processor (round % 2 ? 1024 : 512 + 64 * t);
          if (round % 2)
            good = good && processor.fft (x) == expected;
          else
            good = good && processor.fft (std::vector<float> (512 + 64 * t, 1.0f))[0] == float (512 + 64 * t);
        }
      ok[t] = good;
    });
  // The results may be read only after the join, which also keeps the captured locals alive while
  // threads use them.
  for (auto& th : threads)
    th.join();
  for (int t = 0; t < n_threads; t++)
    EXPECT_TRUE (ok[t]) << t;
}

// Frame analysis of interleaved stereo: the right channel, the right
// samples, the window applied, bins 0..512 unnormalised.
TEST (FFT, AnalyzerSpectraOfInterleavedChannels)
{
  const int n_channels = 2;
  const size_t frames = 3 * 1024 + 100;
  const std::vector<float> samples = random_signal (frames * n_channels, 5);
  const std::vector<float> window = FFTAnalyzer::gen_normalized_window (1024);

  FFTAnalyzer analyzer (n_channels);
  // Counted in frames, not in single values: the first right-channel sample used is at index 77 *
  // 2 + 1 = 155.
  const size_t start = 77;
  const auto spectra = analyzer.run_fft (samples, start);
  ASSERT_EQ (spectra.size(), 2u);
  for (int c = 0; c < n_channels; c++)
    {
      std::vector<double> windowed (1024);
      for (size_t i = 0; i < 1024; i++)
        windowed[i] = samples[(start + i) * n_channels + c] * window[i];
      const auto ref = reference_dft (windowed);
      ASSERT_EQ (spectra[c].size(), 513u);
      for (size_t k = 0; k < 513; k++)
        ASSERT_LT (std::abs (std::complex<double> (spectra[c][k]) - ref[k]), 1e-4) << c << " " << k;
    }
}

TEST (FFT, RangeIsFrameMajorAndNeverPartial)
{
  const int n_channels = 2;
  // Exactly enough for three frames of 1024 from position 50, so starting at 51 already runs past
  // the end.
  const std::vector<float> samples = random_signal ((50 + 3 * 1024) * n_channels, 6);
  FFTAnalyzer analyzer (n_channels);

  const auto range = analyzer.fft_range (samples, 50, 3);
  ASSERT_EQ (range.size(), 3u * n_channels);
  for (size_t k = 0; k < 3; k++)
    {
      const auto frame = analyzer.run_fft (samples, 50 + k * 1024);
      // Channels vary fastest: the right channel of the last frame is element 2 * 2 + 1 = 5.
      for (int c = 0; c < n_channels; c++)
        EXPECT_EQ (range[k * n_channels + c], frame[c]) << k << " " << c;
    }

  // one value short of the range: nothing at all
  const std::vector<float> short_samples (samples.begin(), samples.end() - 1);
  EXPECT_TRUE (analyzer.fft_range (short_samples, 50, 3).empty());
  EXPECT_TRUE (analyzer.fft_range (samples, 51, 3).empty());
  EXPECT_EQ (analyzer.fft_range (samples, 0, 0).size(), 0u);
}
