#pragma once

#include "sdk/gl/Program.h"

#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Talvoren::GL {

class AbstractInclude;

/// Compiled variants of one program, one per combination of defines and
/// abstract includes, so that switching between masks, deformations and
/// render options does not recompile. Holds at most `capacity` variants and
/// drops the one used least recently.
class ProgramCache
{
public:
	ProgramCache(std::vector<std::pair<Program::Stage, std::string>> stages, int capacity = 10);

	/// The variant for these defines and includes, compiled on first request.
	/// Null (and the error logged) when it does not compile; failures are not
	/// cached, so a fixed source compiles on the next request. The program
	/// stays valid until the cache drops it.
	Program* get(const std::string& defines, const std::vector<const AbstractInclude*>& includes = {});

	int capacity() const { return m_capacity; }
	int size() const { return static_cast<int>(m_entries.size()); }
	void clear() { m_entries.clear(); }
	/// The keys of the cached variants, most recently used first: the
	/// defines, then each include's fingerprint after a "|" ("null" for an
	/// absent one). Lets callers see which variants they asked for.
	std::vector<std::string> keys() const;

private:
	std::vector<std::pair<Program::Stage, std::string>> m_stages;
	int m_capacity;
	std::list<std::pair<std::string, std::unique_ptr<Program>>> m_entries;    // most recent first
};

}    // namespace Talvoren::GL
