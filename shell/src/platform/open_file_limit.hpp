#pragma once

namespace mirval {

// Raises this process's soft limit on open files to its hard limit, as programs that hold many
// connections do: engine requests in flight each hold a socket. Left as it was when refused.
void raise_open_file_limit();

}  // namespace mirval
