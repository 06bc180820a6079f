#pragma once

#include "sdk/ml/Engine.h"
#include "sdk/ml/ModelDescription.h"
#include "sdk/ml/OperationsSequence.h"
#include "sdk/ml/PredictionOutput.h"

#include <memory>
#include <string>

namespace Talvoren {
class Progress;
class SharedImageSet;
}

namespace Talvoren::ML {

/// A trained model ready to predict, built from a model description
/// (docs/formats.md, "Model descriptions"): the engine that runs it, its
/// model file, its input, the preprocessing operations and its outputs.
///
///     auto model = ML::MachineLearningModel::create("Models/ConesCalibration.yaml", ML::ImagePrediction);
///     if (model)
///         std::unique_ptr<SharedImageSet> maps = model->predict(frames);
class MachineLearningModel
{
public:
	~MachineLearningModel();
	MachineLearningModel(const MachineLearningModel&) = delete;
	MachineLearningModel& operator=(const MachineLearningModel&) = delete;

	/// The model the description at `path` describes, giving the output of
	/// the kind asked for (`UnknownPrediction`: the description's first).
	/// The description is read from disk when a file of that path exists,
	/// else from the resource layer ("Models/..." of the plug-in's
	/// repository); the model file is named relative to the description and
	/// found the same way. The module is run once on a small input to check
	/// its output against the description.
	///
	/// Never throws: a description that cannot be found, read or parsed, an
	/// unknown engine, a missing or unusable model file, preprocessing that
	/// cannot be built or a module whose output differs from the description
	/// give null and one level-4 message naming the description and the
	/// reason (category "ML.MachineLearningModel"); the reason also goes to
	/// `why` when given.
	static std::unique_ptr<MachineLearningModel> create(const std::string& path, PredictionOutput prediction = UnknownPrediction,
		std::string* why = nullptr);
	static std::unique_ptr<MachineLearningModel> create(const std::string& path, int prediction, std::string* why = nullptr)
	{
		return create(path, static_cast<PredictionOutput>(prediction), why);
	}

	/// One output image per input frame, each covering its frame's extent
	/// (after preprocessing) at the frame's pose, with the output's channels
	/// and pixel type; the spacing is the extent over the model's output
	/// size. Label maps (argmax) are marked as such. Timestamps and the set's
	/// properties are copied. The input is never changed. Maps of a tracked
	/// set (not label maps) come as a set of the input's class with its
	/// tracking, timestamps and components (a sweep's frame geometry).
	///
	/// Null (with a level-4 message, level 2 when cancelled through the
	/// progress) when the input is empty, preprocessing fails, a frame does
	/// not fit the model or the engine fails. Never throws.
	std::unique_ptr<SharedImageSet> predict(const SharedImageSet& input);
	/// Why the last `predict` gave null (as its message says it), empty after one that worked.
	const std::string& lastError() const { return m_lastError; }

	/// Progress of `predict` is reported here (and cancelled from here) while set.
	void setProgress(Progress* progress) { m_progress = progress; }

	/// The operations applied to the input before the model sees it; their
	/// settings may be changed between predictions.
	OperationsSequence& preprocessingSequence() { return m_preprocessing; }
	const OperationsSequence& preprocessingSequence() const { return m_preprocessing; }

	const ModelDescription& description() const { return m_description; }
	const ModelDescription::Output& output() const { return m_output; }
	/// The description's path as it was given.
	const std::string& path() const { return m_path; }

private:
	MachineLearningModel() = default;

	std::string m_path;
	ModelDescription m_description;
	ModelDescription::Output m_output;
	std::shared_ptr<Engine> m_engine;
	std::unique_ptr<Engine::Model> m_model;
	OperationsSequence m_preprocessing;
	Progress* m_progress = nullptr;
	std::string m_lastError;
};

}    // namespace Talvoren::ML
