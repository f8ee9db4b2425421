/*
 * Carries out the pronunciation subcommands: listing, searching and editing dictionary entries
 * through requests to the application, and moving them between it and CSV files. The public run
 * visits the command variant and lands in the overload for its type. Simple cases go straight
 * through the shared call-and-print helpers, while search, delete-scope, import and export call
 * the application themselves because they need its answer or a local file on the way. Import reads
 * its file before the call, and export writes its file after it.
 */
#include "commands/pronunciation.hh"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "files.hh"
#include "request.hh"
#include "text.hh"

namespace commands::pronunciation {

Subcommands<PronunciationCommands>
PronunciationCommands::subcommands()
{
  return {
    { cli::Command ("list", "List all pronunciation entries")
        .option (cli::text ('s', "scope", "SCOPE", "Filter by scope (global or project ID)")),
      [] (const cli::Matches& m) { return List { m.text ("scope") }; } },
    { cli::Command ("add", "Add a pronunciation entry")
        .option (cli::text ('w', "word", "WORD", "Word to add pronunciation for").required())
        .option (cli::text ('p', "pronunciation", "PRONUNCIATION", "Phonetic pronunciation or replacement text").required())
        .option (cli::text ('s', "scope", "SCOPE", "Scope: \"global\" or a project ID").default_value ("global"))
        .option (cli::text ('c', "context", "CONTEXT", "Optional context or note"))
        .option (cli::text ('l', "language", "LANGUAGE", "Language code (default: en)").default_value ("en")),
      [] (const cli::Matches& m) {
        // Four values are dereferenced: word and pronunciation are required, scope and language
        // have defaults, so they are present even when not typed. The context has neither and
        // stays optional.
        return Add { *m.text ("word"), *m.text ("pronunciation"), *m.text ("scope"), m.text ("context"),
                        *m.text ("language") };
      } },
    { cli::Command ("update", "Update an existing pronunciation entry")
        .option (id_option ("Entry ID to update"))
        .option (cli::text ('w', "word", "WORD", "New word (optional)"))
        .option (cli::text ('p', "pronunciation", "PRONUNCIATION", "New pronunciation (optional)"))
        .option (cli::text ('c', "context", "CONTEXT", "New context (optional)")),
      [] (const cli::Matches& m) {
        return Update { *m.i64 ("id"), m.text ("word"), m.text ("pronunciation"), m.text ("context") };
      } },
    { cli::Command ("delete", "Delete a pronunciation entry").option (id_option ("Entry ID")),
      [] (const cli::Matches& m) { return Delete { *m.i64 ("id") }; } },
    { cli::Command ("delete-scope", "Delete all entries in a scope")
        .option (cli::text ('s', "scope", "SCOPE", "Scope to delete (e.g., \"global\" or project ID)").required())
        .option (force_option()),
      [] (const cli::Matches& m) { return DeleteScope { *m.text ("scope"), m.flag ("force") }; } },
    { cli::Command ("search", "Search pronunciation entries")
        .option (cli::text ('q', "query", "QUERY", "Search query (matches word or pronunciation)").required())
        .option (cli::text ('s', "scope", "SCOPE", "Filter by scope")),
      [] (const cli::Matches& m) { return Search { *m.text ("query"), m.text ("scope") }; } },
    { cli::Command ("import", "Import pronunciations from CSV file")
        .option (cli::path ('f', "file", "FILE", "Path to CSV file (format: word,pronunciation,context)").required())
        .option (cli::text ('s', "scope", "SCOPE", "Scope for imported entries").default_value ("global")),
      [] (const cli::Matches& m) { return Import { *m.text ("file"), *m.text ("scope") }; } },
    { cli::Command ("export", "Export pronunciations to CSV file")
        .option (cli::path ('o', "output", "OUTPUT", "Output CSV file path").required())
        .option (cli::text ('s', "scope", "SCOPE", "Filter by scope (optional)")),
      [] (const cli::Matches& m) { return Export { *m.text ("output"), m.text ("scope") }; } },
  };
}

namespace {

// Replaces or creates the file with exactly these bytes. Every write and the
// close are checked; the system's text on failure.
std::optional<std::string>
write_whole_file (const std::string& path, std::string_view bytes)
{
  // O_TRUNC empties an existing file right here, before the first write, so callers must have the
  // bytes ready beforehand. The mode applies when the file is created and is narrowed by the
  // umask.
  int fd = open (path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0)
    return os_error_text (errno);
  size_t done = 0;
  // Loops because write may take fewer bytes than offered: with 10000 bytes and 4096 accepted, the
  // next round offers the remaining 5904. Empty input skips the loop and leaves an empty file.
  while (done < bytes.size())
    {
      ssize_t n = write (fd, bytes.data() + done, bytes.size() - done);
      // A signal arrived before anything was written, so the same range is offered again.
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        {
          // The error is saved before close, which may overwrite errno. A return of 0 sets no
          // errno, so EIO stands in for it; trying again instead could loop forever.
          int err = n < 0 ? errno : EIO;
          close (fd);
          return os_error_text (err);
        }
      done += size_t (n);
    }
  // Some file systems report a failed write as late as close, so success is not claimed until this
  // has passed.
  if (close (fd) != 0)
    return os_error_text (errno);
  return std::nullopt;
}

CliResult
run (const PronunciationCommands::List& cmd, const OutputFormat& format)
{
  // Starts as an empty object, so without a scope the parameters are still an object and not null.
  json::Value params = json::Value::object();
  set_optional (params, "scope", cmd.scope);
  return call_and_list<PronunciationRow> (format, "pronunciation.list", std::move (params), "Pronunciation Dictionary",
                                          70);
}

// The listing of list, except that json shows the rows rather than the answer.
CliResult
run (const PronunciationCommands::Search& cmd, const OutputFormat& format)
{
  json::Value params = { { "query", cmd.query } };
  set_optional (params, "scope", cmd.scope);
  auto result = call_app ("pronunciation.search", std::move (params));
  if (!result)
    return result.error();
  // An answer that is not an array ends in success with no output, not even the heading.
  if (!result->is_array())
    return {};

  // The rows hold their own strings, so they stay valid once the answer is dismantled below.
  std::vector<PronunciationRow> rows;
  rows.reserve (result->size());
  for (const auto& entry : *result)
    rows.push_back (PronunciationRow::from_json (entry));
  json::dismantle (*result);  // the rows are all that is shown
  print_heading (format, "Search Results for '" + cmd.query + "'", 70);
  print_rows (format, rows);
  return {};
}

CliResult
run (const PronunciationCommands::Add& cmd, const OutputFormat& format)
{
  json::Value params = { { "word", cmd.word }, { "pronunciation", cmd.pronunciation }, { "scope", cmd.scope },
                         { "language", cmd.language } };
  // The other four fields are sent every time, with the option defaults where the user gave
  // nothing; the context is handed over as an optional.
  set_optional (params, "context", cmd.context);
  return call_and_report_created (format, "pronunciation.add", std::move (params),
                                  "Added: '" + cmd.word + "' -> '" + cmd.pronunciation + "'");
}

CliResult
run (const PronunciationCommands::Update& cmd, const OutputFormat& format)
{
  // The id says which entry is meant. The three fields after it are the new values, and one that
  // was not typed stays an empty optional.
  json::Value params = { { "id", cmd.id } };
  set_optional (params, "word", cmd.word);
  set_optional (params, "pronunciation", cmd.pronunciation);
  set_optional (params, "context", cmd.context);
  return call_and_report (format, "pronunciation.update", std::move (params),
                          "Updated pronunciation entry " + std::to_string (cmd.id));
}

CliResult
run (const PronunciationCommands::Delete& cmd, const OutputFormat& format)
{
  // Removes a single entry by id and asks for no confirmation, unlike delete-scope.
  return call_and_report (format, "pronunciation.delete", { { "id", cmd.id } },
                          "Deleted pronunciation entry " + std::to_string (cmd.id));
}

CliResult
run (const PronunciationCommands::DeleteScope& cmd, const OutputFormat& format)
{
  // Comes before the request, so a refusal returns with nothing deleted. The confirmation is a
  // separate step here because the final message needs a count from the answer, which is not known
  // until the call is done.
  if (auto confirmed = confirm_destructive (format, cmd.force,
                                            "Warning: This will delete ALL entries in scope '" + cmd.scope + "'.");
      !confirmed)
    return confirmed;

  auto result = call_app ("pronunciation.delete_scope", { { "scope", cmd.scope } });
  if (!result)
    return result.error();

  // An answer without deleted_count is reported as 0 entries.
  print_outcome (format, *result,
                 "Deleted " + std::to_string (json::find_int (*result, "deleted_count").value_or (0))
                   + " entries from scope '" + cmd.scope + "'");
  return {};
}

CliResult
run (const PronunciationCommands::Import& cmd, const OutputFormat& format)
{
  // Checked ahead of reading so that a missing file gets the not-found error naming it. Other
  // failures, including a file that vanishes in between, come out of the read below.
  if (!path_exists (cmd.file))
    return CliError::not_found ("CSV file: " + cmd.file);
  auto csv = read_file_error (read_file (cmd.file));
  if (!csv)
    return csv.error();

  // the application owns the CSV layout: the text goes as read
  auto result = call_app ("pronunciation.import", { { "csv_data", std::move (*csv) }, { "scope", cmd.scope } });
  if (!result)
    return result.error();

  // Kept optional because its two uses differ when it is missing: the message then says 0, while
  // the last argument is nullopt and not "0". With a count of 12 they are "Imported 12 entries"
  // and "12".
  auto count = json::find_int (*result, "imported_count");
  print_outcome (format, *result, "Imported " + std::to_string (count.value_or (0)) + " entries from " + cmd.file,
                 count ? std::optional<std::string> (std::to_string (*count)) : std::nullopt);
  return {};
}

CliResult
run (const PronunciationCommands::Export& cmd, const OutputFormat& format)
{
  json::Value params = json::Value::object();
  set_optional (params, "scope", cmd.scope);
  // The call comes before the output file is opened, so a failed request leaves an existing file
  // untouched.
  auto result = call_app ("pronunciation.export", std::move (params));
  if (!result)
    return result.error();

  // written as received, in every format, before anything is printed
  if (auto failure = write_whole_file (cmd.output, json::member_string (*result, "csv_data")))
    return CliError { "Failed to write file: " + *failure, exit_status::INVALID_ARGS };

  switch (format)
    {
    case OutputFormat::Json:
      {
        // The member is copied as it came, whatever its type, and becomes null when missing,
        // whereas the human message shows 0. The path goes through utf8_lossy because a file name
        // may hold bytes that are not UTF-8, which JSON text must be.
        const json::Value *count = json::find_member (*result, "entry_count");
        json::Value summary = { { "entry_count", count ? *count : json::Value() }, { "output", utf8_lossy (cmd.output) } };
        print_json (summary);
        break;
      }
    case OutputFormat::Quiet:
      print_line (cmd.output);
      break;
    case OutputFormat::Human:
      print_ok (format, "Exported " + std::to_string (json::find_int (*result, "entry_count").value_or (0))
                          + " entries to " + cmd.output);
      break;
    }
  return {};
}

}  // namespace

PronunciationRow
PronunciationRow::from_json (const json::Value& entry)
{
  // The fallbacks "global" and "en" equal the defaults of the add options, so keep them in step.
  return { json::member_int (entry, "id", 0), json::member_string (entry, "word"),
           json::member_string (entry, "pronunciation"), json::member_string (entry, "scope", "global"),
           json::member_string (entry, "language", "en") };
}

json::Value
PronunciationRow::to_json() const
{
  // Built from the row and not from the received entry: defaults filled in by from_json appear as
  // ordinary values, and members the row does not keep, such as context, are dropped.
  return json::flat_object (
    { { "id", id }, { "word", word }, { "pronunciation", pronunciation }, { "scope", scope }, { "language", language } });
}

CliResult
run (PronunciationCommands command, const OutputFormat& format)
{
  // to the overload for the chosen subcommand
  return std::visit ([&] (const auto& cmd) { return run (cmd, format); }, command.command);
}

}  // namespace commands::pronunciation
