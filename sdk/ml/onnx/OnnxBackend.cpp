// The one translation unit that sees libonnx, protobuf and OpenCV's DNN
// module: checking and running ONNX models for the engine "onnx", and writing
// them for OnnxWriter. It is built into a module of its own
// (libTalvorenOnnx.so), loaded on first use.
#include "sdk/ml/OnnxBackend.h"

#include "sdk/ml/OnnxWriter.h"
#include "sdk/ml/Tensor.h"

#include <onnx/checker.h>
#include <onnx/onnx_pb.h>
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/dnn.hpp>

#include <algorithm>
#include <climits>
#include <cstring>
#include <set>

namespace Talvoren::ML {

namespace {

std::string onnxFirstLine(const char* text)
{
	std::string s = text ? text : "";
	// For text of nothing but white space the search gives npos, and the minimum turns that into
	// the whole length, so the result is empty.
	s.erase(0, std::min(s.size(), s.find_first_not_of(" \t\r\n")));
	const size_t end = s.find('\n');
	if (end != std::string::npos)
		s.resize(end);
	constexpr size_t longest = 300;
	if (s.size() > longest)
		s = s.substr(0, longest) + "…";
	return s;
}

/// Keeps the libraries' exceptions inside this file.
template <typename Call>
bool onnxGuarded(std::string& error, Call&& call)
{
	// Callers read false as failure with the reason in error, whether the call returned it or
	// threw. cv::Exception derives from std::exception, so its handler has to come first to be
	// reached.
	try
	{
		return call();
	}
	catch (const cv::Exception& e)
	{
		// OpenCV's what() repeats the source location; its message is the reason.
		error = onnxFirstLine(e.err.c_str());
	}
	catch (const std::exception& e)
	{
		error = onnxFirstLine(e.what());
	}
	catch (...)
	{
		error = "an unknown error";
	}
	return false;
}

// A network with the name of the one input it is fed through. A run stores its input in m_net and
// computes there, so runs on the same model must follow one another and not overlap.
class OnnxModel : public Engine::Model
{
public:
	OnnxModel(cv::dnn::Net net, std::string inputName)
		: m_net(std::move(net))
		, m_inputName(std::move(inputName))
	{
	}

	bool forward(const Tensor& input, Tensor& output, std::string& error) override
	{
		return onnxGuarded(error, [&] {
			// 32 is the most dimensions a cv::Mat can have. Refusing here gives a readable reason
			// instead of a failed assertion inside OpenCV.
			if (input.rank() > 32)
			{
				error = "the input has more axes than OpenCV takes";
				return false;
			}
			std::vector<int> sizes;
			for (int64_t s : input.shape())
			{
				// OpenCV sizes are int while a tensor's axes are 64-bit; without this check the
				// cast below would cut a long axis to a wrong length.
				if (s > INT_MAX)
				{
					error = "the input is too large";
					return false;
				}
				sizes.push_back(static_cast<int>(s));
			}
			// OpenCV keeps the input until the next run: it gets a copy.
			cv::Mat blob(static_cast<int>(sizes.size()), sizes.data(), CV_32F);
			// An empty tensor has no storage to point to, so there is nothing to hand to memcpy.
			if (input.numberOfValues() > 0)
				std::memcpy(blob.ptr<float>(), input.data(), input.numberOfValues() * sizeof(float));
			m_net.setInput(blob, m_inputName);
			// Called without a layer name, OpenCV returns the output of the last layer, so a model
			// with several outputs yields a single tensor here.
			cv::Mat result = m_net.forward();
			// Probabilities and scores are floating-point; whole numbers would
			// be read as probabilities of 0 and 1 (or more) without a word.
			if (result.depth() != CV_32F && result.depth() != CV_64F && result.depth() != CV_16F)
			{
				error = "the model returns whole numbers (OpenCV depth " + std::to_string(result.depth()) +
					"), not floating-point values (probabilities or scores)";
				return false;
			}
			if (result.depth() != CV_32F)
				result.convertTo(result, CV_32F);
			// The copy below reads the values as one block, which a matrix with gaps between its
			// rows is not; a clone is stored without gaps.
			if (!result.isContinuous())
				result = result.clone();
			std::vector<int64_t> shape;
			for (int a = 0; a < result.dims; ++a)
				shape.push_back(result.size[a]);
			// Asked before the tensor is built, because its constructor would throw for such a
			// shape and the reason would read less clearly.
			if (Tensor::countValues(shape) < 0)
			{
				error = "the model returns more values than a tensor holds";
				return false;
			}
			Tensor values(shape);
			if (values.numberOfValues() > 0)
				std::memcpy(values.data(), result.ptr<float>(), values.numberOfValues() * sizeof(float));
			// The output is assigned as the last step, so a failed run leaves the caller's tensor
			// untouched.
			output = std::move(values);
			return true;
		});
	}

private:
	cv::dnn::Net m_net;
	std::string m_inputName;
};

/// Why a constant tensor cannot be handed to OpenCV, or empty. libonnx's
/// checker does not compare a tensor's data with its shape, and OpenCV reads
/// as many values as the shape says: a short tensor would be read past its end.
std::string onnxTensorProblem(const onnx::TensorProto& t)
{
	const std::string name = "the constant '" + t.name() + "'";
	if (t.data_location() == onnx::TensorProto::EXTERNAL || t.external_data_size() > 0)
		return name + " keeps its values in another file";
	int64_t count = 1;
	for (int64_t d : t.dims())
	{
		// The limit is divided by the axis before multiplying, so count stays at or below 2^31 and
		// the byte count below, at most 8 times that, fits 64 bits. An axis of 0 is let through
		// without a division and makes the count 0.
		if (d < 0 || (d > 0 && count > (int64_t(1) << 31) / d))
			return name + " has an axis that is negative or too large";
		count *= d;
	}
	// bytes is the width of one value in raw data; typed is the number of entries in the field
	// ONNX assigns to the type. Those fields are shared: 8-bit, 16-bit and boolean values sit one
	// per entry in int32_data, and UINT32 sits in uint64_data.
	int64_t bytes = 0, typed = 0;
	switch (t.data_type())
	{
	case onnx::TensorProto::FLOAT: bytes = 4; typed = t.float_data_size(); break;
	case onnx::TensorProto::DOUBLE: bytes = 8; typed = t.double_data_size(); break;
	case onnx::TensorProto::INT64: bytes = 8; typed = t.int64_data_size(); break;
	case onnx::TensorProto::UINT64: bytes = 8; typed = t.uint64_data_size(); break;
	case onnx::TensorProto::UINT32: bytes = 4; typed = t.uint64_data_size(); break;
	case onnx::TensorProto::INT32: bytes = 4; typed = t.int32_data_size(); break;
	case onnx::TensorProto::INT16:
	case onnx::TensorProto::UINT16:
	case onnx::TensorProto::FLOAT16:
	case onnx::TensorProto::BFLOAT16: bytes = 2; typed = t.int32_data_size(); break;
	case onnx::TensorProto::INT8:
	case onnx::TensorProto::UINT8:
	case onnx::TensorProto::BOOL: bytes = 1; typed = t.int32_data_size(); break;
	default: return name + " has values of a type the engine does not take (" + std::to_string(t.data_type()) + ")";
	}
	if (t.has_raw_data())
	{
		// A FLOAT tensor of shape (2, 3) needs exactly 6 * 4 = 24 raw bytes, or 6 entries in
		// float_data when it has no raw data. A tensor without axes counts as one value.
		if (static_cast<int64_t>(t.raw_data().size()) != count * bytes)
			return name + " holds " + std::to_string(t.raw_data().size()) + " bytes where its shape needs " + std::to_string(count * bytes);
	}
	else if (typed != count)
		return name + " holds " + std::to_string(typed) + " values where its shape needs " + std::to_string(count);
	return {};
}

// Returns the first problem found in the graph's constants or, by recursion, in the subgraphs its
// operators carry; empty means none.
std::string onnxGraphProblem(const onnx::GraphProto& graph, int depth = 0)
{
	// The main graph has depth 0, so eight levels of subgraphs pass and a ninth is refused. The
	// bound keeps a deeply nested file from exhausting the stack.
	if (depth > 8)
		return "the graph nests subgraphs too deeply";
	if (graph.sparse_initializer_size() > 0)
		return "the graph has sparse constants";
	for (const auto& initializer : graph.initializer())
		if (std::string why = onnxTensorProblem(initializer); !why.empty())
			return why;
	for (const auto& node : graph.node())
		for (const auto& attribute : node.attribute())
		{
			// Constants are not confined to the initializers: a Constant operator holds its tensor
			// in an attribute, and the bodies of If and Loop are graph attributes with constants
			// of their own.
			if (attribute.has_t())
				if (std::string why = onnxTensorProblem(attribute.t()); !why.empty())
					return why;
			for (const auto& t : attribute.tensors())
				if (std::string why = onnxTensorProblem(t); !why.empty())
					return why;
			if (attribute.sparse_tensors_size() > 0 || attribute.has_sparse_tensor())
				return "the operator '" + node.op_type() + "' has sparse constants";
			if (attribute.has_g())
				if (std::string why = onnxGraphProblem(attribute.g(), depth + 1); !why.empty())
					return why;
			for (const auto& g : attribute.graphs())
				if (std::string why = onnxGraphProblem(g, depth + 1); !why.empty())
					return why;
		}
	return {};
}

/// OpenCV's reason for refusing a checked model, in the engine's words: an
/// operator it has no layer for is named as such.
std::string onnxOpenCvRefusal(const std::string& message)
{
	// From a message such as: Can't create layer "a" of type "Foo", the text between the marker
	// and the next quote gives Foo. The marker is searched for after the layer phrase, so the same
	// words earlier in the message are not taken for it.
	const std::string marker = "of type \"";
	const size_t at = message.find("Can't create layer");
	const size_t type = at == std::string::npos ? std::string::npos : message.find(marker, at);
	if (type != std::string::npos)
	{
		const size_t begin = type + marker.size();
		const size_t end = message.find('"', begin);
		if (end != std::string::npos)
			return "the operator '" + message.substr(begin, end - begin) + "' is not supported by OpenCV's DNN module";
	}
	return "OpenCV cannot read the ONNX model: " + onnxFirstLine(message.c_str());
}

class Backend : public OnnxBackend
{
public:
	// The log level is global to OpenCV, so this silences its other users in the process too.
	// Failures reach the caller through the error text instead.
	Backend() { cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT); }

	std::unique_ptr<Engine::Model> load(ByteBufferView bytes, std::string& error) const override
	{
		// Stays null until the last step of the call below, so its null result already reports a
		// failure and the returned bool is not needed.
		std::unique_ptr<Engine::Model> model;
		onnxGuarded(error, [&] {
			// Protobuf takes the length as an int, so the size must be checked before the cast
			// below.
			if (bytes.size() > static_cast<size_t>(INT_MAX))
			{
				error = "the file is larger than an ONNX model may be (2 GB)";
				return false;
			}
			onnx::ModelProto proto;
			if (!proto.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
			{
				error = "the file is no ONNX model (its bytes do not parse)";
				return false;
			}
			if (!proto.has_graph())
			{
				error = "the ONNX model has no graph";
				return false;
			}
			// Caught here and not left to onnxGuarded, so that the reason says the model is
			// invalid.
			try
			{
				onnx::checker::check_model(proto);
			}
			catch (const onnx::checker::ValidationError& e)
			{
				error = "the ONNX model is not valid: " + onnxFirstLine(e.what());
				return false;
			}
			const onnx::GraphProto& graph = proto.graph();
			// Must pass before OpenCV sees the bytes, since its reader relies on the shapes
			// checked here.
			if (std::string why = onnxGraphProblem(graph); !why.empty())
			{
				error = "the ONNX model is not valid: " + why;
				return false;
			}
			// ONNX files may list their constants among the graph's inputs as well. With inputs x
			// and w and an initializer w, x alone remains as the input a caller has to supply.
			std::set<std::string> constants;
			for (const auto& initializer : graph.initializer())
				constants.insert(initializer.name());
			std::vector<std::string> inputs;
			for (const auto& value : graph.input())
				if (!constants.count(value.name()))
					inputs.push_back(value.name());
			// OnnxModel feeds a single named input, so a model with two could not be run. Further
			// outputs are accepted.
			if (inputs.size() != 1 || graph.output_size() < 1)
			{
				error = "the ONNX model must take one input and give an output (it takes " + std::to_string(inputs.size()) + " and gives " +
					std::to_string(graph.output_size()) + ")";
				return false;
			}
			// A node without a domain belongs to the standard operator set, which ai.onnx names
			// too; operators of other domains are refused by name before OpenCV tries them.
			for (const auto& node : graph.node())
				if (!node.domain().empty() && node.domain() != "ai.onnx")
				{
					error = "the operator '" + node.op_type() + "' of the domain '" + node.domain() + "' is not supported";
					return false;
				}
			cv::dnn::Net net;
			// Has its own handler because onnxOpenCvRefusal needs the whole message to find the
			// operator's name; onnxGuarded would keep just its first line.
			try
			{
				net = cv::dnn::readNetFromONNX(reinterpret_cast<const char*>(bytes.data()), bytes.size());
			}
			catch (const cv::Exception& e)
			{
				error = onnxOpenCvRefusal(e.what());
				return false;
			}
			// The reader can also come back without an exception and without layers.
			if (net.empty())
			{
				error = "OpenCV cannot read the ONNX model";
				return false;
			}
			// Backend and target are fixed, so the run does not depend on the defaults OpenCV was
			// built or configured with.
			net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
			net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
			model = std::make_unique<OnnxModel>(std::move(net), inputs.front());
			return true;
		});
		return model;
	}

	void setThreadCount(int threads) const override
	{
		// OpenCV gives 0 and negative counts meanings of their own (no threading, and back to the
		// default); here they leave the current setting alone.
		if (threads > 0)
			cv::setNumThreads(threads);
	}

	std::optional<ByteBuffer> save(const OnnxWriter& writer, std::string& error) const override
	{
		// Filled after the graph has been checked and serialized, so a failure returns nothing and
		// never a partial model.
		std::optional<ByteBuffer> bytes;
		onnxGuarded(error, [&] {
			onnx::ModelProto proto;
			proto.set_ir_version(onnx::IR_VERSION);
			proto.set_producer_name("talvoren");
			auto* opset = proto.add_opset_import();
			opset->set_domain("");
			opset->set_version(writer.opset());
			onnx::GraphProto* graph = proto.mutable_graph();
			graph->set_name(writer.graphName());
			auto describe = [](onnx::ValueInfoProto* info, const OnnxWriter::Value& value) {
				info->set_name(value.name);
				auto* type = info->mutable_type()->mutable_tensor_type();
				type->set_elem_type(onnx::TensorProto::FLOAT);
				auto* shape = type->mutable_shape();
				int axis = 0;
				for (int64_t s : value.shape)
				{
					auto* dim = shape->add_dim();
					// A negative size marks an open axis and becomes a symbolic dimension. For a
					// value x of shape (1, 3, -1, -1) these are x_2 and x_3; equal names would
					// declare the two axes to have equal lengths.
					if (s >= 0)
						dim->set_dim_value(s);
					else
						dim->set_dim_param(value.name + "_" + std::to_string(axis));
					++axis;
				}
			};
			for (const auto& value : writer.inputs())
				describe(graph->add_input(), value);
			for (const auto& value : writer.outputs())
				describe(graph->add_output(), value);
			for (const auto& [name, tensor] : writer.initializers())
			{
				onnx::TensorProto* t = graph->add_initializer();
				t->set_name(name);
				t->set_data_type(onnx::TensorProto::FLOAT);
				for (int64_t s : tensor.shape())
					t->add_dims(s);
				// Raw data is the tensor's memory as it lies: both sides are row-major, and ONNX
				// defines the bytes as little-endian, so this needs a little-endian machine.
				t->set_raw_data(std::string(reinterpret_cast<const char*>(tensor.data()), tensor.numberOfValues() * sizeof(float)));
			}
			// Nodes keep the writer's order. ONNX wants them sorted so that a node's inputs are
			// produced before it, and the check below refuses a graph that breaks this.
			for (const OnnxWriter::Node& node : writer.nodes())
			{
				onnx::NodeProto* n = graph->add_node();
				n->set_op_type(node.opType);
				n->set_name(node.name);
				for (const std::string& in : node.inputs)
					n->add_input(in);
				for (const std::string& out : node.outputs)
					n->add_output(out);
				for (const OnnxWriter::Attribute& attribute : node.attributes)
				{
					onnx::AttributeProto* a = n->add_attribute();
					a->set_name(attribute.name);
					// The type tag and the field it names have to be set together, as readers pick
					// the field by the tag. The last branch takes whatever the others do not, so a
					// new kind of attribute needs a branch before it.
					std::visit(
						[&](const auto& v) {
							using V = std::decay_t<decltype(v)>;
							if constexpr (std::is_same_v<V, int64_t>)
							{
								a->set_type(onnx::AttributeProto::INT);
								a->set_i(v);
							}
							else if constexpr (std::is_same_v<V, float>)
							{
								a->set_type(onnx::AttributeProto::FLOAT);
								a->set_f(v);
							}
							else if constexpr (std::is_same_v<V, std::vector<int64_t>>)
							{
								a->set_type(onnx::AttributeProto::INTS);
								for (int64_t x : v)
									a->add_ints(x);
							}
							else if constexpr (std::is_same_v<V, std::vector<float>>)
							{
								a->set_type(onnx::AttributeProto::FLOATS);
								for (float x : v)
									a->add_floats(x);
							}
							else
							{
								a->set_type(onnx::AttributeProto::STRING);
								a->set_s(v);
							}
						},
						attribute.value);
				}
			}
			try
			{
				onnx::checker::check_model(proto);
			}
			catch (const onnx::checker::ValidationError& e)
			{
				error = "the graph is not a valid ONNX model: " + onnxFirstLine(e.what());
				return false;
			}
			std::string serialized;
			// Protobuf cannot serialize a message above 2 GB and reports that by returning false,
			// not by throwing.
			if (!proto.SerializeToString(&serialized))
			{
				error = "the ONNX model cannot be serialized (larger than 2 GB?)";
				return false;
			}
			bytes = ByteBuffer::fromString(serialized);
			return true;
		});
		return bytes;
	}
};

}    // namespace

}    // namespace Talvoren::ML

// The C linkage keeps the name unmangled and the default visibility exports it, so the function
// can be looked up by name in the loaded module. Renaming it breaks that lookup.
extern "C" __attribute__((visibility("default"))) const Talvoren::ML::OnnxBackend* talvorenOnnxBackend()
{
	// Built at the first call, which also silences OpenCV's log, and shared by later calls; the
	// caller must not delete it.
	static const Talvoren::ML::Backend backend;
	return &backend;
}
