// Real FFT of one size over fftw3f. Plans are made once per size and shared
// by all processors; each processor owns its (SIMD-aligned) buffers, so
// transforms on different threads run without a lock.
#pragma once

#include <fftw3.h>

#include <complex>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

// Plans of both directions, by transform size, kept until process exit.
class FFTPlanMap
{
public:
  std::map<size_t, fftwf_plan> r2c_plans;
  std::map<size_t, fftwf_plan> c2r_plans;

  FFTPlanMap() = default;
  ~FFTPlanMap();
  FFTPlanMap (const FFTPlanMap&) = delete;
  FFTPlanMap& operator= (const FFTPlanMap&) = delete;
};

class FFTProcessor
{
public:
  struct FFTWFree
  {
    void operator() (float *p) const;
  };
  // SIMD-aligned floats, as the plans expect them
  typedef std::unique_ptr<float[], FFTWFree> FFTWBuffer;
  static FFTWBuffer alloc_buffer (size_t n_floats);
private:
  size_t     m_n;
  fftwf_plan m_plan_fft = nullptr;    // borrowed from the plan cache
  fftwf_plan m_plan_ifft = nullptr;   // borrowed from the plan cache
  FFTWBuffer m_in;                    // n + 2 floats: real input, or n/2 + 1 complex values
  FFTWBuffer m_out;                   // n + 2 floats: n/2 + 1 complex values, or real output
public:
  // throws std::bad_alloc when the buffers cannot be allocated
  explicit FFTProcessor (size_t n);
  /* Makes the plans of size n now, in this thread, where they are not made
   * yet. The planner ends the process when its own allocations fail, so the
   * plans that jobs on other threads will use are made before they start,
   * while little memory is taken: a job then only allocates its buffers,
   * which reports a failure. */
  static void make_plans (size_t n);
  FFTProcessor (const FFTProcessor&) = delete;
  FFTProcessor& operator= (const FFTProcessor&) = delete;

  float               *in()  { return m_in.get(); }
  std::complex<float> *out() { return reinterpret_cast<std::complex<float> *> (m_out.get()); }

  // In place on this object's buffers: fft() reads n floats from in() and
  // writes n/2 + 1 complex values to out(); ifft() reads n/2 + 1 complex
  // values from in() and writes n floats to the output buffer. Neither
  // scales, so a forward and an inverse transform multiply by n.
  void fft();
  void ifft();
  /* The forward transform of the n floats at in into n/2 + 1 complex values
   * at out: arrays of alloc_buffer (or at a multiple of n floats into one). */
  void fft (const float *in, std::complex<float> *out);

  std::vector<std::complex<float>> fft (const std::vector<float>& in);
  std::vector<float>               ifft (const std::vector<std::complex<float>>& in);
};
