#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/lib/DataComponent.h"

#include <Eigen/Core>

namespace Talvoren {

/// How views draw a mesh: flat shading with the face normals (a mesh of
/// large flat faces, such as a sweep's hull) or smooth shading with the
/// vertex normals, and its colour and opacity. Kept in the native data file
/// under the id "MeshDisplayOptions".
class MeshDisplayOptions : public DataComponent<MeshDisplayOptions>
{
public:
	MeshDisplayOptions();
	MeshDisplayOptions(const MeshDisplayOptions& other);
	MeshDisplayOptions& operator=(const MeshDisplayOptions& other);

	std::string id() const override { return "MeshDisplayOptions"; }

	bool useFaceNormals() const { return m_useFaceNormals; }
	void setUseFaceNormals(bool on) { m_useFaceNormals = on; }
	/// RGB, each 0 … 1.
	const Eigen::Vector3d& color() const { return m_color.value(); }
	void setColor(const Eigen::Vector3d& rgb) { m_color = rgb.cwiseMax(0.0).cwiseMin(1.0); }
	/// 0 (invisible) … 1 (opaque).
	double alpha() const { return m_alpha; }
	void setAlpha(double alpha) { m_alpha = alpha < 0.0 ? 0.0 : (alpha > 1.0 ? 1.0 : alpha); }

	bool operator==(const MeshDisplayOptions& other) const;

private:
	Parameter<bool> m_useFaceNormals{"useFaceNormals", false, this};
	Parameter<Eigen::Vector3d> m_color{"color", Eigen::Vector3d(0.9, 0.75, 0.55), this};
	Parameter<double> m_alpha{"alpha", 1.0, this};
};

}    // namespace Talvoren
