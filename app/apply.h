#pragma once
// Turning the session's proposals into real renames, journaled ahead so that
// every batch can be undone (app/undo.h).

#include "app/file_ops.h"
#include "app/rename_plan.h"
#include "app/session.h"
#include "surface/answer.h"

namespace lumbra {

using ApplyOptions = PlanOptions;

// The ApplyOutcome: what was (or would be) renamed, each with the companions
// renamed with it (`sidecars`), what was skipped and why, and the undo log of
// a real run. Holds the session's results lock throughout. A real run whose
// journal cannot be written renames nothing and answers why.
Answer apply(const Session& session, bool dry_run, FileOps& ops, const ApplyOptions& options = {});

}  // namespace lumbra
