// Where the user manual's site folder is installed.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace pelorix::gui {

// The folders tried in order: docs/user-guide/site-embed beside the
// executable, then site-embed, site-embed-full and site-embed-core under
// docs/user-guide of the program root.
QStringList site_embed_candidates(const QString& executable_dir, const QString& program_root);

// The first candidate holding both index.html and nav.json as regular files,
// as an absolute path; none when no candidate does. Searched on every call.
std::optional<QString> find_site_embed_dir(const QString& executable_dir,
                                           const QString& program_root);
// The same for the running program: the executable's own folder (links
// resolved) and the install root.
std::optional<QString> find_site_embed_dir();

}  // namespace pelorix::gui
