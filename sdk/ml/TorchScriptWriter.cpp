/*
 * Collects a module's class name, parameters and method sources, and hands itself to the torch
 * backend to be turned into bytes. Sources are not compiled before save.
 */
#include "sdk/ml/TorchScriptWriter.h"

#include "sdk/core/File.h"
#include "sdk/ml/TorchBackend.h"

#include <algorithm>

namespace Talvoren::ML {

TorchScriptWriter::TorchScriptWriter(std::string className)
	: m_className(std::move(className))
{
}

void TorchScriptWriter::addParameter(std::string name, Tensor value)
{
	auto it = std::find_if(m_parameters.begin(), m_parameters.end(), [&](const auto& p) { return p.first == name; });
	// Replacing in place keeps the position the name was first added at.
	if (it != m_parameters.end())
		it->second = std::move(value);
	else
		m_parameters.emplace_back(std::move(name), std::move(value));
}

void TorchScriptWriter::define(std::string source)
{
	m_sources.push_back(std::move(source));
}

std::optional<ByteBuffer> TorchScriptWriter::save(std::string& error) const
{
	const TorchBackend* backend = torchBackend(error);
	return backend ? backend->save(*this, error) : std::nullopt;
}

bool TorchScriptWriter::saveToFile(const std::filesystem::path& path, std::string& error) const
{
	// The bytes are complete before the path is touched, so a module that fails to save leaves an
	// existing file as it was.
	std::optional<ByteBuffer> bytes = save(error);
	if (!bytes)
		return false;
	if (!Filesystem::File(Filesystem::Path(path.string())).writeAtomically(bytes->view()))
	{
		error = "cannot write " + path.string();
		return false;
	}
	return true;
}

}    // namespace Talvoren::ML
