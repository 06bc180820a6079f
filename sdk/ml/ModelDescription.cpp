#include "sdk/ml/ModelDescription.h"

#include "sdk/core/StringUtils.h"

#include <yaml-cpp/yaml.h>

#include <cmath>
#include <fmt/format.h>
#include <set>

namespace Talvoren::ML {

namespace {

/// A refusal with its reason, thrown inside this file only.
struct Refusal
{
	std::string reason;
};

[[noreturn]] void refuse(std::string reason)
{
	throw Refusal{std::move(reason)};
}

std::string scalarText(const YAML::Node& node, const std::string& key)
{
	if (!node.IsScalar())
		refuse("'" + key + "' must be a single value");
	return node.Scalar();
}

double number(const YAML::Node& node, const std::string& key)
{
	const std::optional<double> value = String::toDouble(scalarText(node, key));
	if (!value || !std::isfinite(*value))
		refuse("'" + key + "' must be a number, not '" + node.Scalar() + "'");
	return *value;
}

int wholeNumber(const YAML::Node& node, const std::string& key, int lowest, int highest)
{
	const std::optional<int64_t> value = String::toInt64(scalarText(node, key));
	if (!value)
		refuse("'" + key + "' must be a whole number, not '" + node.Scalar() + "'");
	if (*value < lowest || *value > highest)
		refuse(fmt::format("'{}' must lie between {} and {}, not {}", key, lowest, highest, *value));
	return static_cast<int>(*value);
}

std::string text(const YAML::Node& node, const std::string& key)
{
	std::string t = scalarText(node, key);
	if (t.empty())
		refuse("'" + key + "' must not be empty");
	return t;
}

/// Checks that a map holds only known keys and gives them in file order.
void checkKeys(const YAML::Node& map, const std::string& where, const std::set<std::string>& known)
{
	if (!map.IsMap())
		refuse(where.empty() ? "must be a map of keys" : "'" + where + "' must be a map of keys");
	for (const auto& entry : map)
	{
		const std::string key = entry.first.IsScalar() ? entry.first.Scalar() : std::string("(not a name)");
		if (!known.count(key))
			refuse("has the unknown key '" + (where.empty() ? key : where + "." + key) + "'");
	}
}

template <typename T>
T choice(const YAML::Node& node, const std::string& key, const std::vector<std::pair<std::string, T>>& choices)
{
	const std::string value = scalarText(node, key);
	std::string names;
	for (const auto& [name, v] : choices)
	{
		if (value == name)
			return v;
		names += (names.empty() ? "" : ", ") + name;
	}
	refuse("'" + key + "' must be one of " + names + ", not '" + value + "'");
}

ModelDescription::Normalization readNormalization(const YAML::Node& node)
{
	checkKeys(node, "input.normalization", {"mode", "range", "clip"});
	ModelDescription::Normalization n;
	if (node["mode"])
		n.mode = choice<ModelDescription::Normalization::Mode>(node["mode"], "input.normalization.mode",
			{{"none", ModelDescription::Normalization::None}, {"range", ModelDescription::Normalization::Range},
				{"minMax", ModelDescription::Normalization::MinMax}, {"zScore", ModelDescription::Normalization::ZScore}});
	if (n.mode == ModelDescription::Normalization::Range)
	{
		const YAML::Node range = node["range"];
		if (!range || !range.IsSequence() || range.size() != 2)
			refuse("'input.normalization.range' must be two numbers, the values that become 0 and 1");
		n.low = number(range[0], "input.normalization.range");
		n.high = number(range[1], "input.normalization.range");
		if (!(n.high != n.low))
			refuse("'input.normalization.range' must name two different values");
		if (const YAML::Node clip = node["clip"])
		{
			const std::string value = scalarText(clip, "input.normalization.clip");
			if (value != "true" && value != "false")
				refuse("'input.normalization.clip' must be true or false, not '" + value + "'");
			n.clip = value == "true";
		}
	}
	else if (node["range"] || node["clip"])
		refuse(std::string("'input.normalization.") + (node["range"] ? "range" : "clip") + "' belongs to the mode 'range' only");
	return n;
}

ModelDescription::Input readInput(const YAML::Node& node)
{
	checkKeys(node, "input", {"channels", "dimension", "size", "multipleOf", "normalization"});
	ModelDescription::Input in;
	if (node["channels"])
		in.channels = wholeNumber(node["channels"], "input.channels", 1, ModelDescription::maximumChannels);
	if (node["dimension"])
		in.dimension = wholeNumber(node["dimension"], "input.dimension", 2, 3);
	if (node["multipleOf"])
		in.multipleOf = wholeNumber(node["multipleOf"], "input.multipleOf", 1, ModelDescription::maximumMultiple);
	if (const YAML::Node size = node["size"])
	{
		if (!size.IsSequence() || size.size() != static_cast<size_t>(in.dimension))
			refuse(fmt::format("'input.size' must be {} whole numbers (width, height{})", in.dimension, in.dimension == 3 ? ", slices" : ""));
		std::vector<int> values;
		int64_t count = in.channels;
		for (const auto& v : size)
		{
			values.push_back(wholeNumber(v, "input.size", 1, ModelDescription::maximumSize));
			count *= values.back();
			if (count > ModelDescription::maximumFixedValues)
				refuse(fmt::format("'input.size' asks for more than {} values per image", ModelDescription::maximumFixedValues));
		}
		in.size = values;
	}
	if (node["normalization"])
		in.normalization = readNormalization(node["normalization"]);
	// The model is tried on an input of the declared form before it is used.
	int64_t values = in.channels;
	for (int a = 0; a < in.dimension; ++a)
	{
		const int side = in.size ? (*in.size)[static_cast<size_t>(a)] : 16;
		values *= (side + in.multipleOf - 1) / in.multipleOf * in.multipleOf;
		if (values > ModelDescription::maximumFixedValues)
			refuse(fmt::format("'input' asks for more than {} values per image", ModelDescription::maximumFixedValues));
	}
	return in;
}

std::pair<std::string, Properties> readOperation(const YAML::Node& node, size_t index)
{
	const std::string where = fmt::format("preprocessing[{}]", index);
	if (!node.IsMap())
		refuse("'" + where + "' must be a map with the key 'operation' and the operation's settings");
	if (!node["operation"])
		refuse("'" + where + "' names no operation");
	std::pair<std::string, Properties> op{text(node["operation"], where + ".operation"), Properties()};
	for (const auto& entry : node)
	{
		const std::string key = entry.first.IsScalar() ? entry.first.Scalar() : std::string();
		if (key.empty())
			refuse("'" + where + "' holds a key that is not a name");
		if (key == "operation")
			continue;
		const YAML::Node& value = entry.second;
		if (value.IsScalar())
			op.second.setParamText(key, value.Scalar());
		else if (value.IsSequence())
		{
			// A list of values is written as the settings' text form: separated by blanks.
			std::string joined;
			for (const auto& v : value)
				joined += (joined.empty() ? "" : " ") + scalarText(v, where + "." + key);
			op.second.setParamText(key, joined);
		}
		else if (value.IsNull())
			op.second.setParamText(key, "");
		else
			refuse("'" + where + "." + key + "' must be a value or a list of values");
	}
	return op;
}

ModelDescription::Output readOutput(const YAML::Node& node, size_t index)
{
	const std::string where = fmt::format("outputs[{}]", index);
	checkKeys(node, where, {"prediction", "channels", "activation", "pixelType", "threshold", "thresholdChannel"});
	ModelDescription::Output out;
	if (node["prediction"])
		out.prediction = choice<PredictionOutput>(node["prediction"], where + ".prediction", {{"image", ImagePrediction}, {"vector", VectorPrediction}});
	if (!node["channels"])
		refuse("'" + where + ".channels' is missing: the channels the model returns");
	out.channels = wholeNumber(node["channels"], where + ".channels", 1, ModelDescription::maximumChannels);
	if (node["activation"])
		out.activation = choice<ModelDescription::Activation>(node["activation"], where + ".activation",
			{{"none", ModelDescription::Activation::None}, {"sigmoid", ModelDescription::Activation::Sigmoid},
				{"softmax", ModelDescription::Activation::Softmax}, {"argmax", ModelDescription::Activation::ArgMax}});
	if (out.activation == ModelDescription::Activation::ArgMax && out.channels < 2)
		refuse("'" + where + ".activation' argmax needs at least two channels");
	if (node["pixelType"])
		out.pixelType = choice<int>(node["pixelType"], where + ".pixelType", {{"float", 5126}, {"uint8", 5121}});
	if (node["threshold"])
	{
		out.threshold = number(node["threshold"], where + ".threshold");
		if (node["pixelType"] && out.pixelType != 5121)
			refuse("'" + where + ".threshold' gives an 8-bit label map: 'pixelType' must be uint8 or absent");
		if (out.activation == ModelDescription::Activation::ArgMax)
			refuse("'" + where + ".threshold' and argmax both make labels: use one of them");
		out.pixelType = 5121;
		if (node["thresholdChannel"])
			out.thresholdChannel = wholeNumber(node["thresholdChannel"], where + ".thresholdChannel", 0, out.channels - 1);
	}
	else if (node["thresholdChannel"])
		refuse("'" + where + ".thresholdChannel' needs 'threshold'");
	return out;
}

/// Refuses a key given twice in one map, anywhere in the description: the
/// reader would take one of the two values without a word.
void checkNoRepeatedKeys(const YAML::Node& node, const std::string& where, int depth = 0)
{
	// No description needs more than a few levels.
	if (depth > 32)
		refuse("is nested more than 32 levels deep at '" + where + "'");
	if (node.IsSequence())
	{
		for (size_t i = 0; i < node.size(); ++i)
			checkNoRepeatedKeys(node[i], fmt::format("{}[{}]", where, i), depth + 1);
		return;
	}
	if (!node.IsMap())
		return;
	std::set<std::string> seen;
	for (const auto& entry : node)
	{
		if (!entry.first.IsScalar())
			continue;
		const std::string key = entry.first.Scalar();
		const std::string path = where.empty() ? key : where + "." + key;
		if (!seen.insert(key).second)
			refuse("gives the key '" + path + "' twice");
		checkNoRepeatedKeys(entry.second, path, depth + 1);
	}
}

ModelDescription read(const YAML::Node& root)
{
	checkNoRepeatedKeys(root, "");
	checkKeys(root, "", {"name", "description", "engine", "modelFile", "input", "preprocessing", "outputs"});
	ModelDescription d;
	if (!root["engine"])
		refuse("'engine' is missing");
	d.engine = text(root["engine"], "engine");
	if (!root["modelFile"])
		refuse("'modelFile' is missing");
	d.modelFile = text(root["modelFile"], "modelFile");
	if (d.modelFile.find('\0') != std::string::npos || d.modelFile.size() > 4096)
		refuse("'modelFile' is no usable file name");
	if (root["input"])
		d.input = readInput(root["input"]);
	if (const YAML::Node ops = root["preprocessing"])
	{
		if (!ops.IsSequence())
			refuse("'preprocessing' must be a list of operations");
		if (ops.size() > ModelDescription::maximumOperations)
			refuse(fmt::format("'preprocessing' lists more than {} operations", ModelDescription::maximumOperations));
		for (size_t i = 0; i < ops.size(); ++i)
			d.preprocessing.push_back(readOperation(ops[i], i));
	}
	const YAML::Node outputs = root["outputs"];
	if (!outputs || !outputs.IsSequence() || outputs.size() == 0)
		refuse("'outputs' must list at least one output");
	if (outputs.size() > ModelDescription::maximumOutputs)
		refuse(fmt::format("'outputs' lists more than {} outputs", ModelDescription::maximumOutputs));
	for (size_t i = 0; i < outputs.size(); ++i)
	{
		d.outputs.push_back(readOutput(outputs[i], i));
		for (size_t k = 0; k + 1 < d.outputs.size(); ++k)
			if (d.outputs[k].prediction == d.outputs.back().prediction)
				refuse(fmt::format("'outputs' declares the prediction '{}' twice", predictionOutputName(d.outputs.back().prediction)));
	}
	return d;
}

}    // namespace

const char* predictionOutputName(PredictionOutput prediction)
{
	switch (prediction)
	{
		case VectorPrediction: return "vector";
		case ImagePrediction: return "image";
		default: return "unknown";
	}
}

std::optional<ModelDescription> ModelDescription::parse(std::string_view text, std::string& error)
{
	if (text.size() > maximumBytes)
	{
		error = fmt::format("is larger than {} bytes", maximumBytes);
		return std::nullopt;
	}
	try
	{
		return read(YAML::Load(std::string(text)));
	}
	catch (const Refusal& r)
	{
		error = r.reason;
	}
	catch (const YAML::Exception& e)
	{
		error = e.mark.is_null() ? "is not valid YAML (" + e.msg + ")"
								 : fmt::format("is not valid YAML (line {}, column {}: {})", e.mark.line + 1, e.mark.column + 1, e.msg);
	}
	catch (const std::exception& e)
	{
		error = std::string("cannot be read (") + e.what() + ")";
	}
	return std::nullopt;
}

const ModelDescription::Output* ModelDescription::output(PredictionOutput prediction) const
{
	if (outputs.empty())
		return nullptr;
	if (prediction == UnknownPrediction)
		return &outputs.front();
	for (const Output& o : outputs)
		if (o.prediction == prediction)
			return &o;
	return nullptr;
}

}    // namespace Talvoren::ML
