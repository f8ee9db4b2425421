#include "fft.hh"
#include "utils.hh"

#include <cassert>
#include <cstdio>
#include <cstring>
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

// Out of memory in the FFT setup: stop at once. Other threads may still be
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
    fft_setup_failed ("out of memory");
  return FFTWBuffer (buffer);
}

FFTProcessor::FFTProcessor (size_t n) :
  m_n (n)
{
  std::lock_guard<std::mutex> lock (fft_planner_mutex);

  const size_t buffer_bytes = (n + 2) * sizeof (float);
  float *in_buffer = static_cast<float *> (fftwf_malloc (buffer_bytes));
  float *out_buffer = static_cast<float *> (fftwf_malloc (buffer_bytes));
  if (!in_buffer || !out_buffer)
    fft_setup_failed ("out of memory");
  // zeroed so that a transform before any input is defined
  memset (in_buffer, 0, buffer_bytes);
  memset (out_buffer, 0, buffer_bytes);

  auto complex_in = reinterpret_cast<fftwf_complex *> (in_buffer);
  auto complex_out = reinterpret_cast<fftwf_complex *> (out_buffer);

  auto r2c = fft_plan_map.r2c_plans.find (n);
  if (r2c == fft_plan_map.r2c_plans.end())
    {
      fftwf_plan plan = fftwf_plan_dft_r2c_1d (n, in_buffer, complex_out, FFTW_ESTIMATE | FFTW_PRESERVE_INPUT);
      if (!plan)
        fft_setup_failed ("cannot create forward plan");
      r2c = fft_plan_map.r2c_plans.emplace (n, plan).first;
    }
  auto c2r = fft_plan_map.c2r_plans.find (n);
  if (c2r == fft_plan_map.c2r_plans.end())
    {
      fftwf_plan plan = fftwf_plan_dft_c2r_1d (n, complex_in, out_buffer, FFTW_ESTIMATE | FFTW_PRESERVE_INPUT);
      if (!plan)
        fft_setup_failed ("cannot create inverse plan");
      c2r = fft_plan_map.c2r_plans.emplace (n, plan).first;
    }
  m_plan_fft = r2c->second;
  m_plan_ifft = c2r->second;
  // both were empty, so no deleter (which locks the mutex) runs here
  m_in.reset (in_buffer);
  m_out.reset (out_buffer);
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
