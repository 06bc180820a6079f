/*
 * Collects a graph description in plain vectors, in the order of the calls, and hands the whole
 * writer to the backend when it is saved. Nothing is checked while the graph is being built, so a
 * mistake surfaces only in `save`, and saving leaves the writer unchanged.
 */
#include "sdk/ml/OnnxWriter.h"

#include "sdk/core/File.h"
#include "sdk/ml/OnnxBackend.h"

#include <algorithm>

namespace Talvoren::ML {

OnnxWriter::OnnxWriter(std::string graphName, int opset)
	: m_graphName(std::move(graphName))
	, m_opset(opset)
{
}

void OnnxWriter::addInput(std::string name, std::vector<int64_t> shape)
{
	m_inputs.push_back({std::move(name), std::move(shape)});
}

void OnnxWriter::addOutput(std::string name, std::vector<int64_t> shape)
{
	m_outputs.push_back({std::move(name), std::move(shape)});
}

void OnnxWriter::addInitializer(std::string name, Tensor value)
{
	// A replaced constant keeps its place in the list, and no name occurs twice.
	auto it = std::find_if(m_initializers.begin(), m_initializers.end(), [&](const auto& p) { return p.first == name; });
	if (it != m_initializers.end())
		it->second = std::move(value);
	else
		m_initializers.emplace_back(std::move(name), std::move(value));
}

void OnnxWriter::addNode(std::string opType, std::vector<std::string> inputs, std::vector<std::string> outputs,
	std::vector<Attribute> attributes, std::string name)
{
	// The number counts all nodes so far, not those of one operator: a first "Conv" after three
	// other nodes becomes "Conv_3". This must precede the move of `opType` below.
	if (name.empty())
		name = opType + "_" + std::to_string(m_nodes.size());
	m_nodes.push_back({std::move(opType), std::move(inputs), std::move(outputs), std::move(attributes), std::move(name)});
}

std::optional<ByteBuffer> OnnxWriter::save(std::string& error) const
{
	const OnnxBackend* backend = onnxBackend(error);
	return backend ? backend->save(*this, error) : std::nullopt;
}

bool OnnxWriter::saveToFile(const std::filesystem::path& path, std::string& error) const
{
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
