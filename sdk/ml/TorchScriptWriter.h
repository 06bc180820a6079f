#pragma once

#include "sdk/core/ByteBuffer.h"
#include "sdk/ml/Tensor.h"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Talvoren::ML {

/// Writes a TorchScript module that the engine "torch" loads: TorchScript
/// source for its methods (at least `forward`) over named parameters, which
/// the source reaches as `self.name`. This is how the project's model tool
/// turns a network it trained into a model file, and how tests make small
/// modules of known behaviour.
///
///     TorchScriptWriter writer("Doubler");
///     writer.addParameter("scale", Tensor({1}, {2.0f}));
///     writer.define("def forward(self, x):\n    return x * self.scale\n");
///     std::string error;
///     auto bytes = writer.save(error);
class TorchScriptWriter
{
public:
	/// `className` names the module's class inside the file.
	explicit TorchScriptWriter(std::string className = "Model");

	/// Adds a parameter; a later one of the same name replaces it.
	void addParameter(std::string name, Tensor value);
	/// Adds TorchScript source of one or more methods; sources are defined in
	/// the order they were added.
	void define(std::string source);

	const std::string& className() const { return m_className; }
	const std::vector<std::pair<std::string, Tensor>>& parameters() const { return m_parameters; }
	const std::vector<std::string>& sources() const { return m_sources; }

	/// The module file's bytes, or nothing with the reason in `error` (source
	/// that does not compile, a parameter name that is no identifier). Never
	/// throws.
	std::optional<ByteBuffer> save(std::string& error) const;
	/// Writes the module file in one step (see `Filesystem::File::writeAtomically`).
	bool saveToFile(const std::filesystem::path& path, std::string& error) const;

private:
	std::string m_className;
	std::vector<std::pair<std::string, Tensor>> m_parameters;
	std::vector<std::string> m_sources;
};

}    // namespace Talvoren::ML
