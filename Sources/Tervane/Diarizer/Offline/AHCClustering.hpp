#pragma once

#include <Tervane/Platform/Signposter.hpp>
#include <Tervane/Shared/AppLogger.hpp>

#include <cstdint>
#include <optional>
#include <vector>

namespace Tervane {

/// First speaker clustering of a recording: centroid linkage over length-normalised
/// embeddings, cut at the Euclidean distance that matches a cosine-similarity threshold.
class AHCClustering {
public:
    AHCClustering();

    /// One label per embedding, in input order, numbered 0 … K − 1 by first member. Never
    /// fails: a linkage failure is logged and every embedding gets its own cluster. All rows
    /// must have one length.
    [[nodiscard]] std::vector<int> cluster(const std::vector<std::vector<double>>& embeddingFeatures,
                                           double threshold) const;

    /// `cluster`, with the number of clusters brought into [`minClusters`, `maxClusters`]
    /// (and never above the number of embeddings). A threshold cut already in range is kept
    /// as it is; otherwise the dendrogram is re-cut to the nearest count in range by applying
    /// its merges in the order the linkage made them until that many clusters remain.
    [[nodiscard]] std::vector<int> cluster(const std::vector<std::vector<double>>& embeddingFeatures,
                                           double threshold, std::int64_t minClusters,
                                           std::int64_t maxClusters) const;

    /// Euclidean distance between two unit vectors whose cosine similarity is `threshold`
    /// (clamped to [−1, 1]); +∞ for NaN.
    [[nodiscard]] double convertThresholdToDistance(double threshold) const;

    /// Rows laid end to end, each scaled to unit length (a zero row stays zero).
    [[nodiscard]] static std::vector<double> normalizeFeatures(const std::vector<std::vector<double>>& rows,
                                                               std::size_t dimension);

    /// Cuts the dendrogram (n − 1 rows of 4, row-major) from the root at `distanceThreshold`.
    [[nodiscard]] static std::vector<int> assignmentsFromDendrogram(const std::vector<double>& dendrogram,
                                                                    std::size_t count,
                                                                    double distanceThreshold);

    /// Exactly `clusterCount` clusters (1 … `count`): the first `count` − `clusterCount` merge
    /// rows joined in row order.
    [[nodiscard]] static std::vector<int> assignmentsForClusterCount(const std::vector<double>& dendrogram,
                                                                     std::size_t count, std::size_t clusterCount);

    /// Renumbers labels by first appearance, from 0.
    [[nodiscard]] static std::vector<int> remapClusterIds(const std::vector<int>& labels);

private:
    /// The dendrogram of the normalised rows, or nothing when the linkage fails (logged).
    [[nodiscard]] std::optional<std::vector<double>> linkage(const std::vector<std::vector<double>>& rows,
                                                             std::size_t dimension) const;

    AppLogger logger_{"OfflineAHC"};
    Signposter signposter_;
};

}  // namespace Tervane
