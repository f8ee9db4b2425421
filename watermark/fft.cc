#include "fft.hh"
#include "utils.hh"

#include <cassert>
#include <cstdio>
#include <cstring>
#include <new>
#include <unistd.h>

// fftw3f planning (and its allocator) is not thread-safe; executing a plan
// on separate buffers is.
static std::mutex fft_planner_mutex;
static FFTPlanMap fft_plan_map;

FFTPlanMap::~FFTPlanMap()
{
  for (auto& [n, plan] : r2c_plans)
    fftwf_destroy_plan (plan);
  for (auto& [n, plan] : c2r_plans)
    fftwf_destroy_plan (plan);
  r2c_plans.clear();
  c2r_plans.clear();
}

// A plan that cannot be made: stop at once. Other threads may still be
// running transforms, so no exit handlers (which would destroy the plans).
[[noreturn]] static void
fft_setup_failed (const char *what)
{
  error ("quiltone: FFT setup failed: %s\n", what);
  fflush (stdout);
  _exit (1);
}

void
FFTProcessor::FFTWFree::operator() (float *p) const
{
  std::lock_guard<std::mutex> lock (fft_planner_mutex);
  fftwf_free (p);
}

FFTProcessor::FFTWBuffer
FFTProcessor::alloc_buffer (size_t n_floats)
{
  std::lock_guard<std::mutex> lock (fft_planner_mutex);

  float *buffer = static_cast<float *> (fftwf_malloc (n_floats * sizeof (float)));
  if (!buffer)
    throw std::bad_alloc();
  return FFTWBuffer (buffer);
}

FFTProcessor::FFTProcessor (size_t n) :
  m_n (n),
  m_in (alloc_buffer (n + 2)),
  m_out (alloc_buffer (n + 2))
{
  // zeroed so that a transform before any input is defined
  const size_t buffer_bytes = (n + 2) * sizeof (float);
  memset (m_in.get(), 0, buffer_bytes);
  memset (m_out.get(), 0, buffer_bytes);

  std::lock_guard<std::mutex> lock (fft_planner_mutex);

  auto complex_in = reinterpret_cast<fftwf_complex *> (m_in.get());
  auto complex_out = reinterpret_cast<fftwf_complex *> (m_out.get());

  auto r2c = fft_plan_map.r2c_plans.find (n);
  if (r2c == fft_plan_map.r2c_plans.end())
    {
      fftwf_plan plan = fftwf_plan_dft_r2c_1d (n, m_in.get(), complex_out, FFTW_ESTIMATE | FFTW_PRESERVE_INPUT);
      if (!plan)
        fft_setup_failed ("cannot create forward plan");
      r2c = fft_plan_map.r2c_plans.emplace (n, plan).first;
    }
  auto c2r = fft_plan_map.c2r_plans.find (n);
  if (c2r == fft_plan_map.c2r_plans.end())
    {
      fftwf_plan plan = fftwf_plan_dft_c2r_1d (n, complex_in, m_out.get(), FFTW_ESTIMATE | FFTW_PRESERVE_INPUT);
      if (!plan)
        fft_setup_failed ("cannot create inverse plan");
      c2r = fft_plan_map.c2r_plans.emplace (n, plan).first;
    }
  m_plan_fft = r2c->second;
  m_plan_ifft = c2r->second;
}

void
FFTProcessor::make_plans (size_t n)
{
  // a processor of that size makes them, exactly as the first one made on a worker would
  FFTProcessor processor (n);
}

void
FFTProcessor::fft()
{
  fftwf_execute_dft_r2c (m_plan_fft, m_in.get(), reinterpret_cast<fftwf_complex *> (m_out.get()));
}

void
FFTProcessor::fft (const float *in, std::complex<float> *out)
{
  // the plans preserve their input
  fftwf_execute_dft_r2c (m_plan_fft, const_cast<float *> (in), reinterpret_cast<fftwf_complex *> (out));
}

void
FFTProcessor::ifft()
{
  fftwf_execute_dft_c2r (m_plan_ifft, reinterpret_cast<fftwf_complex *> (m_in.get()), m_out.get());
}

std::vector<std::complex<float>>
FFTProcessor::fft (const std::vector<float>& in_values)
{
  assert (in_values.size() == m_n);

  std::copy (in_values.begin(), in_values.end(), m_in.get());
  fft();
  return std::vector<std::complex<float>> (out(), out() + m_n / 2 + 1);
}

std::vector<float>
FFTProcessor::ifft (const std::vector<std::complex<float>>& in_values)
{
  assert (in_values.size() == m_n / 2 + 1);

  std::copy (in_values.begin(), in_values.end(), reinterpret_cast<std::complex<float> *> (m_in.get()));
  ifft();
  return std::vector<float> (m_out.get(), m_out.get() + 2 * in_values.size() - 2);
}
