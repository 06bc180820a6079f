#pragma once

#include "sdk/gui/DefaultAlgorithmController.h"

#include <string>

namespace Talvoren {
class GlSpline;
class InteractiveObject;
class Manipulator;
template <typename T, typename M>
class Interactive;
}    // namespace Talvoren

namespace Talvoren::US {

class SyntheticUltrasoundSweepAlgorithm;

/// The panel of the synthetic sweep: the algorithm's settings and two
/// buttons that draw the transducer spline and the direction spline as
/// annotations on the algorithm's reference image. Each new spline is handed
/// to the algorithm at once; splines already on the image under the known
/// names are adopted when the panel opens.
///
/// The annotations belong to the host's annotation model. When one of them
/// leaves the model the panel forgets it and the algorithm its spline, so a
/// later compute or button press never reaches a deleted annotation.
class SyntheticUltrasoundSweepController : public DefaultAlgorithmController
{
	Q_OBJECT

public:
	using SplineAnnotation = Interactive<GlSpline, Manipulator>;

	explicit SyntheticUltrasoundSweepController(SyntheticUltrasoundSweepAlgorithm* algorithm);
	~SyntheticUltrasoundSweepController() override;

	void init() override;

	/// The annotations this panel created last (null before a button press
	/// and after the annotation left the model).
	SplineAnnotation* transducerAnnotation() const { return m_transducerAnnotation; }
	SplineAnnotation* directionAnnotation() const { return m_directionAnnotation; }

	/// What the two buttons do: replace the panel's annotation of that kind.
	void addTransducerSpline();
	void addDirectionSpline();

private:
	void onSpline(SplineAnnotation*& annotation, const std::string& name);
	void adoptSplines();
	void annotationAboutToBeRemoved(InteractiveObject* annotation);

	SyntheticUltrasoundSweepAlgorithm* m_algorithm;
	SplineAnnotation* m_transducerAnnotation = nullptr;
	SplineAnnotation* m_directionAnnotation = nullptr;
};

}    // namespace Talvoren::US
