/*
 * Builds, on first use, the one ordered list of pointers to the project's model trainers, and
 * writes description texts through the SDK's atomic write, turning a failed write into a message.
 */
#include "tools/models/ModelTrainer.h"

#include "tools/models/BoneModel.h"
#include "tools/models/ConesModel.h"
#include "tools/models/FeaturesModel.h"

#include "sdk/core/ByteBufferView.h"
#include "sdk/core/File.h"

namespace Talvoren::Tools::Models {

// Each model's trainer, declared in its own header; one line per model here.

const std::vector<const ModelTrainer*>& modelTrainers()
{
	// Only addresses are stored, so the list doesn't depend on the trainers being initialised
	// first.
	static const std::vector<const ModelTrainer*> trainers{
	    &conesModelTrainer,
	    &boneModelTrainer,
	    &featuresModelTrainer,
	    &weightingModelTrainer,
	};
	return trainers;
}

bool writeModelText(const std::filesystem::path& path, const std::string& text, std::string& error)
{
	if (Filesystem::File(Filesystem::Path(path.string())).writeAtomically(ByteBufferView(text)))
		return true;
	error = "cannot write " + path.string();
	return false;
}

}    // namespace Talvoren::Tools::Models
