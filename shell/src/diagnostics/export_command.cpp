/*
 * Runs the diagnostics export from the request to the saved archive. export_diagnostics claims an
 * engine request, gathers log, facts and start folder into a job, then has
 * export_diagnostics_save_dialog show the dialog and write the ZIP as blocking work. Failures come
 * back as sentences for the person.
 */
#include "diagnostics/export_command.hpp"

#include "core/file_dialogs.hpp"

#include "core/tasks.hpp"
#include "diagnostics/archive_contents.hpp"
#include "platform/known_folders.hpp"

namespace mirval {
namespace {

// The person sees a sentence for the kind of error only; its own message says too much.
std::string text_for(const IoError& error) {
  if (error.code == std::errc::invalid_argument) return std::string(kChooseZipFilenameText);
  if (error.code == std::errc::file_exists) return std::string(kFileExistsText);
  return std::string(kExportFailedText);
}

}  // namespace

std::optional<std::filesystem::path> desktop_folder() { return known_folder(KnownFolder::Desktop); }

Result<bool> export_diagnostics_save_dialog(const DiagnosticsExportJob& job) {
  DialogOutcome outcome;
  // When this is false, outcome still holds its defaults and must not be read.
  const bool answered = run_catching_panics(
      [&] { outcome = job.dialogs->pick_diagnostics_save_path(job.start_folder, job.suggested_name); });
  if (!answered) return fail(std::string(kSaveDialogCouldNotOpenText));
  // The text member has two roles: the sentence to show after a failure, the chosen path after a
  // choice. Both other kinds must be ruled out before it is used as a path.
  if (outcome.kind == DialogOutcome::Kind::Failed) return fail(outcome.text);
  if (outcome.kind == DialogOutcome::Kind::Cancelled) return false;
  auto written = export_diagnostics_zip(*job.log, std::filesystem::path(outcome.text), job.facts);
  if (!written) return fail(text_for(written.error()));
  return true;
}

Result<bool> export_diagnostics(const StateRef& state, const std::shared_ptr<FileDialogs>& dialogs,
                                std::chrono::system_clock::time_point now, const DesktopFolder& desktop) {
  auto guard = begin_engine_request(state);
  if (!guard) return fail(guard.error());

  DiagnosticsExportJob job;
  std::optional<SystemFacts> facts;
  // Only copies are taken inside the callback, so the dialog and file work need no access to the
  // state. The shared pointer keeps the log alive until the job ends.
  state->with([&](EngineState& s) {
    job.log = s.app_log;
    facts = s.system_facts;
  });
  if (!job.log) return fail(std::string(kDiagnosticsLogUnavailableText));
  if (!facts) return fail(std::string(kDiagnosticsSummaryUnavailableText));
  job.facts = std::move(*facts);

  auto start = desktop();
  if (!start) return fail(std::string(kDesktopNotFoundText));
  if (!dialogs) return fail(std::string(kSaveDialogCouldNotOpenText));
  job.start_folder = std::move(*start);
  job.dialogs = dialogs;
  job.suggested_name = default_diagnostics_file_name(now);

  auto outcome = run_blocking([&] { return export_diagnostics_save_dialog(job); });
  // Two results are nested: the outer tells whether the task itself completed, the inner holds the
  // export's answer.
  if (!outcome) return fail(std::string(kExportTaskFailedText));
  // Logged after the file work has ended and before the guard goes, so the log's lock is free.
  if (!*outcome) write_app_log(*state, "ERROR", kExportFailedLogMessage);
  // A cancelled dialog arrives as a success holding false. The test above looks at the Result, not
  // the bool inside, so cancelling logs no error.
  return std::move(*outcome);
}

}  // namespace mirval
