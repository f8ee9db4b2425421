#include "genkey.hh"
#include "outputfile.hh"
#include "random.hh"
#include "utils.hh"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

static std::string
escape_key_name (const std::string& name)
{
  std::string escaped;
  for (char c : name)
    {
      const unsigned char byte = c;
      // a control character (line feed above all) would break the line format
      if (byte < 32)
        {
          error ("quiltone: bad key name: %d is not allowed as character in key names\n", byte);
          exit (1);
        }
      if (c == '"' || c == '\\')
        escaped += '\\';
      escaped += c;
    }
  return escaped;
}

int
gen_key (const std::string& key_file, const std::string& name)
{
  const std::string escaped_name = escape_key_name (name);

  /* A key file appears only once it is complete (see OutputFile): a failure
   * never leaves a partial key, nor destroys the key file that was there
   * before, and the new file is 0600 from its first byte, so the key is
   * never readable by others. A device or FIFO is written in place. */
  OutputFile out;
  if (int err = out.open (key_file, 0600, true))
    {
      error ("quiltone: error opening file %s: %s\n", key_file.c_str(), out.error_text (err).c_str());
      return 1;
    }

  std::string text = "# watermarking key for quiltone\n\nkey " + Random::gen_key() + "\n";
  if (!name.empty())
    text += "name \"" + escaped_name + "\"\n";

  int err = write_all (out.fd(), text);
  if (!err)
    err = out.commit();
  if (!err)
    return 0;

  out.discard();
  error ("quiltone: error writing to file %s: %s\n", key_file.c_str(), strerror (err));
  return 1;
}
