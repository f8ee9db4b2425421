/*
 * Implements the calendar subcommands: it declares their options, turns parsed matches into
 * command structs and sends each as one "calendar." request. subcommands pairs every command line
 * definition with a function that builds the matching struct. The public run at the end dispatches
 * that struct to its own overload, which assembles the JSON params and leaves the call and the
 * output to a shared helper. Only the schedule time is validated here, before anything is sent.
 */
#include "commands/calendar.hh"

#include "request.hh"
#include "text.hh"

namespace commands::calendar {

// Each entry ties a command definition to the lambda that reads its matches, so option names must
// agree between the two. A value is dereferenced only where the option has to be present, as with
// required(); the others are passed on as optionals and may be empty. Removing required() from an
// option means changing its lambda too.
Subcommands<CalendarCommands>
CalendarCommands::subcommands()
{
  return {
    { cli::Command ("create", "Create a new scheduled content entry")
        .option (cli::i64 ('p', "project", "PROJECT", "Project ID").required())
        .option (cli::i64 ('s', "script", "SCRIPT", "Script ID (optional)"))
        .option (cli::text ('t', "title", "TITLE", "Title").required())
        .option (cli::text ('d', "description", "DESCRIPTION", "Description")),
      [] (const cli::Matches& m) {
        return Create { *m.i64 ("project"), m.i64 ("script"), *m.text ("title"), m.text ("description") };
      } },
    { cli::Command ("list", "List scheduled content")
        .option (cli::text ('s', "status", "STATUS", "Filter by status (draft, scheduled, published, failed)"))
        .option (cli::i64 ('p', "project", "PROJECT", "Filter by project ID")),
      [] (const cli::Matches& m) { return List { m.text ("status"), m.i64 ("project") }; } },
    { cli::Command ("get", "Get scheduled content details").option (id_option ("Content ID")),
      [] (const cli::Matches& m) { return Get { *m.i64 ("id") }; } },
    { cli::Command ("update", "Update scheduled content")
        .option (id_option ("Content ID"))
        .option (cli::text ('t', "title", "TITLE", "New title"))
        .option (cli::text ('d', "description", "DESCRIPTION", "New description"))
        .option (cli::text (0, "status", "STATUS", "New status")),
      [] (const cli::Matches& m) {
        return Update { *m.i64 ("id"), m.text ("title"), m.text ("description"), m.text ("status") };
      } },
    { cli::Command ("schedule", "Schedule content for publication")
        .option (id_option ("Content ID"))
        .option (cli::text ('t', "time", "TIME", "Schedule time (ISO 8601 format: 2026-02-15T10:00:00Z)").required()),
      [] (const cli::Matches& m) { return Schedule { *m.i64 ("id"), *m.text ("time") }; } },
    { cli::Command ("delete", "Delete scheduled content").option (id_option ("Content ID")).option (force_option()),
      [] (const cli::Matches& m) { return Delete { *m.i64 ("id"), m.flag ("force") }; } },
  };
}

// Builds one table row from an element of the list reply. The limit of 19 characters for the time
// is the length of YYYY-MM-DDTHH:MM:SS, the part before any fraction or offset.
CalendarRow
CalendarRow::from_json (const json::Value& element)
{
  return { json::member_int (element, "id"), truncate_chars (json::member_string (element, "title"), 30),
           json::member_string (element, "status", "draft"),
           truncate_chars (json::member_string (element, "scheduled_at", "-"), 19),
           json::member_int (element, "project_id") };
}

namespace {

// Reads `count` digits at pos as a number; false when any is not a digit.
bool
read_digits (std::string_view text, size_t pos, size_t count, int& out)
{
  // Checks the range itself, so callers may pass a position near or past the end of a short text.
  // On failure out may hold a partial number and must not be used.
  if (pos + count > text.size())
    return false;
  out = 0;
  for (size_t i = pos; i < pos + count; i++)
    {
      if (text[i] < '0' || text[i] > '9')
        return false;
      // "2026" builds up as 2, 20, 202, 2026. The callers ask for four digits at most, so an int
      // cannot overflow.
      out = out * 10 + (text[i] - '0');
    }
  return true;
}

// month must be 1 to 12, since it indexes the table directly. 2024 and 2000 are leap years, 1900
// is not, being divisible by 100 but not by 400.
int
days_in_month (int year, int month)
{
  static const int DAYS[] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : DAYS[month - 1];
}

}  // namespace

// Checks the fixed part by position, then the value ranges, then an optional fraction and the
// mandatory offset. "2026-02-15T10:00:00Z" passes; the same text without "Z" is refused.
bool
is_rfc3339_date_time (std::string_view text)
{
  // YYYY-MM-DDTHH:MM:SS is 19 characters; a fraction and the offset follow
  int year, month, day, hour, minute, second;
  // The length test must stand before the first direct index, text[4]. read_digits needs no such
  // protection and can therefore come first.
  if (!read_digits (text, 0, 4, year) || text.size() < 19 || text[4] != '-' || !read_digits (text, 5, 2, month)
      || text[7] != '-' || !read_digits (text, 8, 2, day) || (text[10] != 'T' && text[10] != 't')
      || !read_digits (text, 11, 2, hour) || text[13] != ':' || !read_digits (text, 14, 2, minute)
      || text[16] != ':' || !read_digits (text, 17, 2, second))
    return false;
  // second 60 is a leap second, which the format allows
  if (month < 1 || month > 12 || day < 1 || day > days_in_month (year, month) || hour > 23 || minute > 59
      || second > 60)
    return false;

  size_t pos = 19;
  if (pos < text.size() && text[pos] == '.')
    {
      size_t digits = 0;
      // Leaves pos on the first character after the digits, where the offset has to start. A dot
      // without digits is refused.
      for (pos++; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; pos++)
        digits++;
      if (digits == 0)
        return false;
    }
  if (pos >= text.size())
    return false;
  if (text[pos] == 'Z' || text[pos] == 'z')
    return pos + 1 == text.size();
  int offset_hour, offset_minute;
  // An offset such as +02:00 takes six characters and must end the text: in
  // "2026-02-15T10:00:00+02:00" pos is 19 and the size 25. The size is compared before text[pos +
  // 3] is read.
  return (text[pos] == '+' || text[pos] == '-') && pos + 6 == text.size() && read_digits (text, pos + 1, 2, offset_hour)
         && text[pos + 3] == ':' && read_digits (text, pos + 4, 2, offset_minute) && offset_hour <= 23
         && offset_minute <= 59;
}

namespace {

CliResult
run (const CalendarCommands::Create& cmd, const OutputFormat& format)
{
  // The title is copied into params, so moving params into the call below leaves cmd.title usable
  // for the message.
  json::Value params = { { "project_id", cmd.project }, { "title", cmd.title } };
  set_optional (params, "script_id", cmd.script);
  set_optional (params, "description", cmd.description);
  return call_and_report_created (format, "calendar.create", std::move (params),
                                  "Created scheduled content '" + cmd.title + "'");
}

CliResult
run (const CalendarCommands::List& cmd, const OutputFormat& format)
{
  // Starts as an explicit object, so that params is still an object and not null when no filter is
  // given.
  json::Value params = json::Value::object();
  set_optional (params, "status", cmd.status);
  set_optional (params, "project_id", cmd.project);
  return call_and_list<CalendarRow> (format, "calendar.list", std::move (params), "Scheduled Content", 80);
}

CliResult
run (const CalendarCommands::Get& cmd, const OutputFormat& format)
{
  return call_and_show (format, "calendar.get", { { "id", cmd.id } }, "Scheduled Content Details", 40);
}

CliResult
run (const CalendarCommands::Update& cmd, const OutputFormat& format)
{
  json::Value params = { { "id", cmd.id } };
  set_optional (params, "title", cmd.title);
  set_optional (params, "description", cmd.description);
  set_optional (params, "status", cmd.status);
  return call_and_report (format, "calendar.update", std::move (params),
                          "Updated scheduled content " + std::to_string (cmd.id));
}

// A malformed time returns here as an argument error, so the application is not contacted at all.
CliResult
run (const CalendarCommands::Schedule& cmd, const OutputFormat& format)
{
  // only validated: the text goes out as typed, offset and all
  if (!is_rfc3339_date_time (cmd.time))
    return CliError::invalid_args ("Invalid time format '" + cmd.time + "'. Use ISO 8601: 2026-02-15T10:00:00Z");
  return call_and_report (format, "calendar.schedule", { { "id", cmd.id }, { "scheduled_at", cmd.time } },
                          "Scheduled content " + std::to_string (cmd.id) + " for " + cmd.time);
}

// Sends nothing itself: the force flag, the warning and the request go together to
// confirm_and_report.
CliResult
run (const CalendarCommands::Delete& cmd, const OutputFormat& format)
{
  return confirm_and_report (format, cmd.force, "Warning: This will permanently delete the scheduled content.",
                             "calendar.delete", { { "id", cmd.id } },
                             "Deleted scheduled content " + std::to_string (cmd.id));
}

}  // namespace

// The visitor is instantiated for each alternative of the variant, and the type of cmd selects the
// overload above. A new subcommand therefore needs its own run overload as well as an entry in
// subcommands.
CliResult
run (CalendarCommands command, const OutputFormat& format)
{
  // to the overload for the chosen subcommand
  return std::visit ([&] (const auto& cmd) { return run (cmd, format); }, command.command);
}

}  // namespace commands::calendar
