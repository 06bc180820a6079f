/*
 * Keeps compiled programs in a list ordered by last use, found by a text key of the defines and
 * include fingerprints. A hit moves its entry to the front; a miss builds a program and may drop
 * the last one, which ends the life of pointers handed out for it.
 */
#include "sdk/gl/ProgramCache.h"

#include "sdk/gl/AbstractInclude.h"

#include <algorithm>
#include <stdexcept>

namespace Talvoren::GL {

ProgramCache::ProgramCache(std::vector<std::pair<Program::Stage, std::string>> stages, int capacity)
    : m_stages(std::move(stages))
    , m_capacity(capacity)
{
	if (m_capacity < 1)
		throw std::invalid_argument("A program cache holds at least one program.");
}

Program* ProgramCache::get(const std::string& defines, const std::vector<const AbstractInclude*>& includes)
{
	std::string key = defines;
	for (const AbstractInclude* include : includes)
		key += "|" + (include ? include->fingerprint() : std::string("null"));

	auto it = std::find_if(m_entries.begin(), m_entries.end(), [&](const auto& entry) { return entry.first == key; });
	if (it != m_entries.end())
	{
		// Splicing relinks the list node without moving the program, so pointers returned earlier
		// stay valid.
		m_entries.splice(m_entries.begin(), m_entries, it);
		return m_entries.front().second.get();
	}

	// Defines and includes are only recorded here, so the one compile() below builds them
	// together.
	auto program = std::make_unique<Program>(m_stages, defines, NoCompilation);
	for (const AbstractInclude* include : includes)
		if (include)
			program->addAbstractIncludeDefinition(*include, NoCompilation);
	if (!program->compile())
		return nullptr;
	// The new entry goes in front before trimming and the capacity is at least 1, so the program
	// returned below is not dropped.
	m_entries.emplace_front(std::move(key), std::move(program));
	while (static_cast<int>(m_entries.size()) > m_capacity)
		m_entries.pop_back();
	return m_entries.front().second.get();
}

std::vector<std::string> ProgramCache::keys() const
{
	std::vector<std::string> result;
	for (const auto& entry : m_entries)
		result.push_back(entry.first);
	return result;
}

}    // namespace Talvoren::GL
