#include "tools/models/ModelTrainer.h"

#include "tools/models/BoneModel.h"
#include "tools/models/ConesModel.h"

namespace Talvoren::Tools::Models {

// Each model's trainer, declared in its own header; one line per model here.

const std::vector<const ModelTrainer*>& modelTrainers()
{
	static const std::vector<const ModelTrainer*> trainers{
	    &conesModelTrainer,
	    &boneModelTrainer,
	};
	return trainers;
}

}    // namespace Talvoren::Tools::Models
