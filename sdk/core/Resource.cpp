/*
 * Keeps one process-wide list of repositories and answers requests by searching it in order of
 * registration. A request is tried first as a repository name with a key, then as a whole key in
 * each repository. The list holds plain pointers and owns nothing; lookups share the lock, while
 * changes take it exclusively.
 */
#include "sdk/core/Resource.h"

#include "sdk/core/ResourceRepository.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>

namespace Talvoren::Resource {

namespace {

struct Registry
{
	std::shared_mutex mutex;
	std::vector<Repository*> repositories;
};

Registry& registry()
{
	static Registry* r = new Registry();    // never destroyed: repositories in static storage may unregister late
	return *r;
}

/// The repository and the key inside it that serve a request; registry lock held.
const Repository* resolve(const std::vector<Repository*>& repositories, std::string_view request, std::string_view& key)
{
	// Only the first slash splits: "a/b/c" asks repository "a" for "b/c".
	size_t slash = request.find('/');
	if (slash != std::string_view::npos)
	{
		std::string_view prefix = request.substr(0, slash);
		std::string_view rest = request.substr(slash + 1);
		for (const Repository* r : repositories)
		{
			// Several repositories may share a name; the search goes on until one has the key.
			if (r->name() == prefix && r->contains(rest))
			{
				key = rest;
				return r;
			}
		}
	}
	for (const Repository* r : repositories)
	{
		if (r->contains(request))
		{
			key = request;
			return r;
		}
	}
	return nullptr;
}

}    // namespace

Repository::~Repository()
{
	// Harmless for a repository that was never added: the call just returns false.
	removeRepository(this);
}

void addRepository(Repository* repository)
{
	if (!repository)
		throw std::invalid_argument("Resource::addRepository needs a repository, not a null pointer.");
	Registry& r = registry();
	std::unique_lock lock(r.mutex);
	// Adding a repository twice keeps its first place.
	if (std::find(r.repositories.begin(), r.repositories.end(), repository) == r.repositories.end())
		r.repositories.push_back(repository);
}

bool removeRepository(Repository* repository)
{
	Registry& r = registry();
	std::unique_lock lock(r.mutex);
	auto it = std::find(r.repositories.begin(), r.repositories.end(), repository);
	if (it == r.repositories.end())
		return false;
	r.repositories.erase(it);
	return true;
}

std::optional<ByteBuffer> get(std::string_view request)
{
	Registry& r = registry();
	std::shared_lock lock(r.mutex);
	std::string_view key;
	const Repository* repository = resolve(r.repositories, request, key);
	if (!repository)
		return std::nullopt;
	// Fetched under the shared lock, so removal waits until it is done. A fetch must therefore not
	// add or remove repositories itself, as the lock is not recursive.
	return repository->fetch(key);
}

bool exists(std::string_view request)
{
	Registry& r = registry();
	std::shared_lock lock(r.mutex);
	std::string_view key;
	return resolve(r.repositories, request, key) != nullptr;
}

std::vector<std::string> repositoryNames()
{
	Registry& r = registry();
	std::shared_lock lock(r.mutex);
	std::vector<std::string> names;
	for (const Repository* repository : r.repositories)
		names.push_back(repository->name());
	return names;
}

}    // namespace Talvoren::Resource
