#include "tools/models/ModelTrainer.h"

namespace Talvoren::Tools::Models {

// Each model's trainer, declared in its own header; one line per model here.

const std::vector<const ModelTrainer*>& modelTrainers()
{
	static const std::vector<const ModelTrainer*> trainers{
	    // one entry per model, e.g. &conesModelTrainer,
	};
	return trainers;
}

}    // namespace Talvoren::Tools::Models
