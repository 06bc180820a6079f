#pragma once

#include "sdk/core/ByteBuffer.h"
#include "sdk/ml/Tensor.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace Talvoren::ML {

/// Writes an ONNX model that the engine "onnx" loads: a graph of operator
/// nodes over named values, with constant initializers (the trained
/// parameters) taken from `Tensor`s, and the graph's float inputs and
/// outputs. This is how the project's model tool exports a network it
/// trained, and how tests make small models of known behaviour.
///
///     OnnxWriter writer;
///     writer.addInput("x", {1, 1, -1, -1});
///     writer.addInitializer("scale", Tensor({1}, {2.0f}));
///     writer.addNode("Mul", {"x", "scale"}, {"y"});
///     writer.addOutput("y", {1, 1, -1, -1});
///     std::string error;
///     auto bytes = writer.save(error);
///
/// `save` builds the model with libonnx's own classes and checks it with
/// libonnx's checker, so a graph that names an unknown operator, a value
/// nobody computes or a wrong attribute is refused with the checker's reason.
class OnnxWriter
{
public:
	/// A node attribute: an integer, a float, a list of either, or a string.
	struct Attribute
	{
		using Value = std::variant<int64_t, float, std::vector<int64_t>, std::vector<float>, std::string>;
		std::string name;
		Value value;
	};
	struct Node
	{
		std::string opType;
		std::vector<std::string> inputs, outputs;
		std::vector<Attribute> attributes;
		std::string name;
	};
	/// A float input or output; an axis of -1 has no fixed size.
	struct Value
	{
		std::string name;
		std::vector<int64_t> shape;
	};

	/// `graphName` names the graph inside the file; `opset` is the version of
	/// the standard operator set the nodes follow.
	explicit OnnxWriter(std::string graphName = "Model", int opset = 13);

	void addInput(std::string name, std::vector<int64_t> shape);
	void addOutput(std::string name, std::vector<int64_t> shape);
	/// Adds a constant; a later one of the same name replaces it.
	void addInitializer(std::string name, Tensor value);
	/// Adds a node; nodes run in the order they were added. An empty name is
	/// replaced by the operator and the node's position ("Conv_3").
	void addNode(std::string opType, std::vector<std::string> inputs, std::vector<std::string> outputs,
		std::vector<Attribute> attributes = {}, std::string name = {});

	const std::string& graphName() const { return m_graphName; }
	int opset() const { return m_opset; }
	const std::vector<Value>& inputs() const { return m_inputs; }
	const std::vector<Value>& outputs() const { return m_outputs; }
	const std::vector<std::pair<std::string, Tensor>>& initializers() const { return m_initializers; }
	const std::vector<Node>& nodes() const { return m_nodes; }

	/// The model file's bytes, or nothing with the reason in `error` (the
	/// checker's refusal, or the module that cannot be loaded). Never throws.
	std::optional<ByteBuffer> save(std::string& error) const;
	/// Writes the model file in one step (see `Filesystem::File::writeAtomically`).
	bool saveToFile(const std::filesystem::path& path, std::string& error) const;

private:
	std::string m_graphName;
	int m_opset = 13;
	std::vector<Value> m_inputs, m_outputs;
	std::vector<std::pair<std::string, Tensor>> m_initializers;
	std::vector<Node> m_nodes;
};

}    // namespace Talvoren::ML
