/*
 * Asks the application to generate a podcast feed from command-line options and an optional JSON
 * file of episodes, then reports the outcome. The matches fill a Generate value, which the public
 * run passes to its overload. That overload reads the episodes first, joins them with the other
 * fields into one request, and prints the answer in the chosen format. The feed itself is not
 * written here: the output path travels in the request.
 */
#include "commands/rss.hh"

#include <algorithm>

#include "files.hh"
#include "json_reader.hh"
#include "request.hh"
#include "text.hh"

namespace commands::rss {

Subcommands<RssCommands>
RssCommands::subcommands()
{
  return {
    { cli::Command ("generate", "Generate an RSS feed for a podcast")
        .option (cli::text ('t', "title", "TITLE", "Podcast title").required())
        .option (cli::text ('d', "description", "DESCRIPTION", "Podcast description").required())
        .option (cli::text ('l', "link", "LINK", "Podcast website URL").required())
        .option (cli::text ('a', "author", "AUTHOR", "Author name").required())
        .option (cli::path ('o', "output", "OUTPUT", "Output file path (e.g., feed.xml)").required())
        .option (cli::text (0, "owner-name", "OWNER_NAME", "Owner name (defaults to author)"))
        .option (cli::text (0, "owner-email", "OWNER_EMAIL", "Owner email"))
        .option (cli::text (0, "image-url", "IMAGE_URL", "Cover image URL"))
        .option (cli::text (0, "category", "CATEGORY", "iTunes category").default_value ("Technology"))
        .option (cli::flag (0, "explicit", "Mark as explicit content"))
        .option (cli::path (0, "episodes-file", "EPISODES_FILE", "Path to episodes JSON file (array of episode objects)")),
      [] (const cli::Matches& m) {
        RssCommands::Generate cmd;
        cmd.title = *m.text ("title");
        cmd.description = *m.text ("description");
        cmd.link = *m.text ("link");
        cmd.author = *m.text ("author");
        cmd.output = *m.text ("output");
        // Names with a hyphen on the command line are looked up with an underscore, so owner-name
        // is read as owner_name.
        cmd.owner_name = m.text ("owner_name");
        cmd.owner_email = m.text ("owner_email");
        cmd.image_url = m.text ("image_url");
        cmd.category = *m.text ("category");
        // The field ends in an underscore because explicit is a C++ keyword; the option and the
        // request member keep the plain name.
        cmd.explicit_ = m.flag ("explicit");
        cmd.episodes_file = m.text ("episodes_file");
        return cmd;
      } },
  };
}

namespace {

// The episodes file: one JSON array, passed on element by element unchanged.
Expected<json::Value, CliError>
read_episodes (const std::string& path)
{
  auto text = read_file (path);
  if (!text)
    return CliError::invalid_args ("Failed to read episodes file: " + text.error().message);
  auto invalid = [] (const std::string& reason) { return CliError::invalid_args ("Invalid episodes JSON: " + reason); };

  json::Reader reader (*text);
  // Looks at the first character before parsing, so a file holding a single object is refused for
  // its type even if it is valid JSON.
  if (reader.peek() != '[')
    return invalid (reader.invalid_type ("a sequence"));  // names what stands there instead, with its position
  auto episodes = reader.read_value();
  if (!episodes)
    return invalid (episodes.error());
  // The array must be the whole file: "[] []" parses as far as the first bracket pair and is then
  // refused for what follows.
  if (auto trailing = reader.finish())
    return invalid (*trailing);
  return std::move (*episodes);
}

CliResult
run (const RssCommands::Generate& cmd, const OutputFormat& format)
{
  // Stays an empty array when no file is named, so the request has an episodes member either way.
  // A file that cannot be read or parsed returns before the application is called.
  json::Owned episodes = json::Value::array();
  if (cmd.episodes_file)
    {
      auto read = read_episodes (*cmd.episodes_file);
      if (!read)
        return read.error();
      *episodes = std::move (*read);
    }

  // JSON text must be UTF-8 but a path need not be. The converted copy serves the request and the
  // printed lines alike, so both show the same name.
  const std::string output = utf8_lossy (cmd.output);
  // Missing options still get a member: with author "Ann" and no owner name, owner_name is "Ann",
  // while the email and image URL become empty strings.
  json::Owned params = json::Value {
    { "title", cmd.title },
    { "description", cmd.description },
    { "link", cmd.link },
    { "author", cmd.author },
    { "output", output },
    { "owner_name", cmd.owner_name.value_or (cmd.author) },
    { "owner_email", cmd.owner_email.value_or ("") },
    { "image_url", cmd.image_url.value_or ("") },
    { "category", cmd.category },
    { "explicit", cmd.explicit_ },
  };
  // Moved in separately, so a long episode list need not be copied.
  json::set_member (*params, "episodes", std::move (*episodes));
  auto result = call_app ("rss.generate", std::move (*params));
  if (!result)
    return result.error();

  switch (format)
    {
    case OutputFormat::Quiet:
      // the path asked for, whatever the answer names
      write_out (output + "\n");
      break;
    case OutputFormat::Json:
      print_json (*result);
      break;
    case OutputFormat::Human:
      {
        // A negative count is shown as 0, so -1 gives max(-1, 0) = 0; both lines below use this
        // value.
        int64_t count = std::max<int64_t> (json::member_int (*result, "episode_count"), 0);
        print_heading (format, "RSS Feed Generated", 40, Color::BrightGreen);
        write_out ("Output: " + output + "\n");
        write_out ("Episodes: " + std::to_string (count) + "\n\n");
        print_ok (format, "Generated RSS feed with " + std::to_string (count) + " episodes");
        break;
      }
    }
  return {};
}

}  // namespace

CliResult
run (RssCommands command, const OutputFormat& format)
{
  // to the overload for the chosen subcommand
  return std::visit ([&] (const auto& cmd) { return run (cmd, format); }, command.command);
}

}  // namespace commands::rss
