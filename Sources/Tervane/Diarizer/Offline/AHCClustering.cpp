/*
 * Groups speaker embeddings into clusters and returns one label per embedding. Each row is scaled
 * to unit length, and fastcluster's centroid linkage builds a dendrogram from the rows. The
 * dendrogram is then cut from the root at the Euclidean distance that matches a cosine threshold.
 * The four-argument `cluster` makes the same cut, and if the count falls outside the speaker
 * bounds it re-cuts by applying merges in row order instead. Labels are always renumbered by first
 * appearance. A signpost interval wraps the work, and a linkage failure falls back to one cluster
 * per embedding.
 */
#include <Tervane/Diarizer/Offline/AHCClustering.hpp>

#include <Tervane/Diarizer/Offline/Linkage/CentroidLinkage.h>
#include <Tervane/Diarizer/Offline/OfflineDiagnostics.hpp>
#include <Tervane/Platform/VectorRoutines.hpp>
#include <Tervane/Shared/NumberText.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <string>
#include <unordered_map>

namespace Tervane {

namespace {

// A dendrogram row holds the two child node ids in columns 0 and 1 and the merge height in column
// 2. This file never reads column 3.
constexpr std::size_t columnsPerMerge = 4;

// The fallback labelling when linkage fails: for example, count 3 gives {0, 1, 2}.
std::vector<int> ownClusters(std::size_t count) {
    std::vector<int> labels(count);
    std::iota(labels.begin(), labels.end(), 0);
    return labels;
}

}  // namespace

AHCClustering::AHCClustering() : signposter_(OfflineDiagnostics::makeSignposter()) {}

std::vector<int> AHCClustering::cluster(const std::vector<std::vector<double>>& embeddingFeatures,
                                        double threshold) const {
    const std::size_t count = embeddingFeatures.size();
    if (count == 0) {
        return {};
    }
    // The width comes from the first row only. `normalizeFeatures` truncates longer rows to it and
    // zero-pads shorter ones.
    const std::size_t dimension = embeddingFeatures.front().size();
    if (dimension == 0) {
        return std::vector<int>(count, 0);
    }
    if (count == 1) {
        return {0};
    }

    // Once the interval begins, it is ended on both return paths below.
    SignpostIntervalState interval = signposter_.beginInterval("Agglomerative Hierarchical Clustering");
    const std::optional<std::vector<double>> dendrogram = linkage(embeddingFeatures, dimension);
    if (!dendrogram) {
        signposter_.endInterval(interval);
        return ownClusters(count);
    }
    const double distanceThreshold = convertThresholdToDistance(threshold);
    // The cut numbers clusters in the order its walk reaches them, so the remap renumbers them by
    // their first position in the input.
    std::vector<int> labels = remapClusterIds(assignmentsFromDendrogram(*dendrogram, count, distanceThreshold));
    signposter_.endInterval(interval);
    return labels;
}

std::vector<int> AHCClustering::cluster(const std::vector<std::vector<double>>& embeddingFeatures, double threshold,
                                        std::int64_t minClusters, std::int64_t maxClusters) const {
    const std::size_t count = embeddingFeatures.size();
    // With fewer than two rows or an empty first row, the result comes from the plain overload and
    // no speaker bounds are applied.
    if (count < 2 || embeddingFeatures.front().empty()) {
        return cluster(embeddingFeatures, threshold);
    }
    SignpostIntervalState interval = signposter_.beginInterval("Agglomerative Hierarchical Clustering");
    const std::optional<std::vector<double>> dendrogram = linkage(embeddingFeatures, embeddingFeatures.front().size());
    if (!dendrogram) {
        signposter_.endInterval(interval);
        return ownClusters(count);
    }
    std::vector<int> labels =
        remapClusterIds(assignmentsFromDendrogram(*dendrogram, count, convertThresholdToDistance(threshold)));
    // After the remap, labels run 0 … K − 1, so the largest plus one is K. For example, with 10
    // embeddings, 7 clusters found and bounds [2, 4]: upper = 4, lower = 2, target = 4, so the
    // dendrogram is re-cut. A bound of 0 or less acts as 1, and a lower bound above upper drops to
    // upper.
    const auto found = static_cast<std::int64_t>(*std::max_element(labels.begin(), labels.end())) + 1;
    const auto reachable = static_cast<std::int64_t>(count);
    const std::int64_t upper = std::min(std::max<std::int64_t>(maxClusters, 1), reachable);
    const std::int64_t lower = std::min(std::max<std::int64_t>(minClusters, 1), upper);
    const std::int64_t target = std::clamp(found, lower, upper);
    if (target != found) {
        logger_.debug("Clustering threshold gave " + std::to_string(found) + " clusters; re-cut to " +
                      std::to_string(target) + " for the speaker count");
        labels = remapClusterIds(assignmentsForClusterCount(*dendrogram, count, static_cast<std::size_t>(target)));
    }
    signposter_.endInterval(interval);
    return labels;
}

// Both callers return before this point unless there are at least two rows, so `count - 1` cannot
// wrap.
std::optional<std::vector<double>> AHCClustering::linkage(const std::vector<std::vector<double>>& rows,
                                                          std::size_t dimension) const {
    const std::size_t count = rows.size();
    const std::vector<double> normalized = normalizeFeatures(rows, dimension);
    std::vector<double> dendrogram((count - 1) * columnsPerMerge, 0.0);
    const std::uint32_t status = fastcluster_compute_centroid_linkage(normalized.data(), count, dimension,
                                                                      dendrogram.data(), dendrogram.size());
    if (status != 0) {
        logger_.error("fastcluster failed with status " + std::to_string(status));
        return std::nullopt;
    }
    return dendrogram;
}

// Applying the first count − clusterCount merges leaves clusterCount groups when every row joins
// two separate groups. For example, count 5 and clusterCount 2 apply rows 0–2, which create nodes
// 5, 6 and 7.
std::vector<int> AHCClustering::assignmentsForClusterCount(const std::vector<double>& dendrogram, std::size_t count,
                                                           std::size_t clusterCount) {
    if (count == 0) {
        return {};
    }
    clusterCount = std::clamp<std::size_t>(clusterCount, 1, count);
    // Union-find over the 2n − 1 nodes: merge row k makes node n + k the parent of its two children.
    std::vector<std::size_t> parent(2 * count - 1);
    std::iota(parent.begin(), parent.end(), std::size_t{0});
    // Finds a node's root with path halving: each step points the node at its grandparent, which
    // keeps later lookups short.
    const auto root = [&parent](std::size_t node) {
        while (parent[node] != node) {
            parent[node] = parent[parent[node]];
            node = parent[node];
        }
        return node;
    };
    // This is capped by the rows actually present, so a short dendrogram leaves more clusters than
    // were asked for.
    const std::size_t merges = std::min(count - clusterCount, dendrogram.size() / columnsPerMerge);
    for (std::size_t k = 0; k < merges; ++k) {
        const double left = dendrogram[k * columnsPerMerge];
        const double right = dendrogram[k * columnsPerMerge + 1];
        const std::size_t merged = count + k;
        for (const double child : {left, right}) {
            // Only an existing, lower-numbered node can be attached; a NaN fails both comparisons
            // and is skipped. The child's current root is hung under the new node.
            if (child >= 0 && child < static_cast<double>(merged)) {
                parent[root(static_cast<std::size_t>(child))] = merged;
            }
        }
    }
    std::vector<int> labels(count);
    std::unordered_map<std::size_t, int> numbers;
    for (std::size_t i = 0; i < count; ++i) {
        // Roots are numbered in the order they first appear among the inputs, so the labels come
        // out already compact.
        const auto [entry, inserted] = numbers.try_emplace(root(i), static_cast<int>(numbers.size()));
        labels[i] = entry->second;
    }
    return labels;
}

double AHCClustering::convertThresholdToDistance(double threshold) const {
    // A NaN threshold gives +∞, which puts every merge with a finite height within the cut.
    if (std::isnan(threshold)) {
        return std::numeric_limits<double>::infinity();
    }
    // This only logs; the clamping happens in the branches below.
    if (std::abs(threshold) > 1.0) {
        logger_.debug("Clustering threshold " + NumberText::shortest(threshold) +
                      " outside cosine range; clamping to [-1, 1]");
    }
    if (threshold >= 1.0) {
        return 0.0;
    }
    // Unit vectors with cosine c lie √(2 − 2c) apart.
    return std::sqrt(std::max(0.0, 2.0 - 2.0 * std::max(threshold, -1.0)));
}

// For example, the row {3, 4} becomes {0.6, 0.8}. Padding comes from `flat` starting at zero.
std::vector<double> AHCClustering::normalizeFeatures(const std::vector<std::vector<double>>& rows,
                                                     std::size_t dimension) {
    std::vector<double> flat(rows.size() * dimension, 0.0);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // A row of another length is a caller error; copy what fits so it cannot overrun.
        const std::size_t length = std::min(rows[i].size(), dimension);
        double* out = flat.data() + i * dimension;
        std::copy_n(rows[i].begin(), length, out);
        const std::span<const double> row(out, dimension);
        const double squaredNorm = VectorRoutines::dotprD(row, row);
        // A zero row gets scale 0 and stays zero instead of dividing by zero.
        const double scale = squaredNorm > 0.0 ? 1.0 / std::sqrt(squaredNorm) : 0.0;
        for (std::size_t l = 0; l < dimension; ++l) {
            out[l] *= scale;
        }
    }
    return flat;
}

// Walks down from the root, node 2n − 2. A merge whose height is within the threshold becomes one
// cluster holding every leaf below it; otherwise the walk descends into both children. A leaf
// reached on its own gets a label of its own.
std::vector<int> AHCClustering::assignmentsFromDendrogram(const std::vector<double>& dendrogram, std::size_t count,
                                                          double distanceThreshold) {
    if (count == 0) {
        return {};
    }
    if (count == 1) {
        return {0};
    }
    const auto n = static_cast<std::int64_t>(count);
    // Only complete rows count; a child must be a finite, lower-numbered node, so a malformed
    // dendrogram can neither index out of range nor send the walks round in circles.
    const auto mergeCount =
        std::min<std::int64_t>(n - 1, static_cast<std::int64_t>(dendrogram.size() / columnsPerMerge));
    // Returns −1 for an invalid child, and both walks skip −1.
    const auto child = [&](std::int64_t node, std::size_t column) -> std::int64_t {
        const double value = dendrogram[static_cast<std::size_t>(node - n) * columnsPerMerge + column];
        if (!std::isfinite(value) || value < 0.0 || value >= static_cast<double>(node)) {
            return -1;
        }
        return static_cast<std::int64_t>(value);
    };
    // The root 2n − 2 counts as a merge only when all n − 1 rows are present; otherwise it is
    // treated as unknown and skipped.
    const auto isMerge = [&](std::int64_t node) { return node >= n && node < n + mergeCount; };
    const auto height = [&](std::int64_t node) {
        return dendrogram[static_cast<std::size_t>(node - n) * columnsPerMerge + 2];
    };

    std::vector<int> labels(count, -1);
    int next = 0;
    std::vector<std::int64_t> stack{2 * n - 2};
    std::vector<std::int64_t> subtree;
    while (!stack.empty()) {
        const std::int64_t node = stack.back();
        stack.pop_back();
        if (node < 0) {
            continue;
        }
        if (isMerge(node)) {
            // A NaN height compares false and so is never within the threshold.
            if (distanceThreshold >= height(node)) {
                subtree.assign(1, node);
                while (!subtree.empty()) {
                    const std::int64_t member = subtree.back();
                    subtree.pop_back();
                    if (member < 0) {
                        continue;
                    }
                    if (isMerge(member)) {
                        subtree.push_back(child(member, 0));
                        subtree.push_back(child(member, 1));
                    } else if (member < n) {
                        labels[static_cast<std::size_t>(member)] = next;
                    }
                }
                ++next;
            } else {
                stack.push_back(child(node, 0));
                stack.push_back(child(node, 1));
            }
        } else if (node < n && labels[static_cast<std::size_t>(node)] == -1) {
            labels[static_cast<std::size_t>(node)] = next++;
        }
    }
    // Leaves that no valid path reaches each get a cluster of their own after the walked ones.
    for (int& label : labels) {
        if (label == -1) {
            label = next++;
        }
    }
    return labels;
}

// For example, {2, 2, 0, 1, 0} becomes {0, 0, 1, 2, 1}.
std::vector<int> AHCClustering::remapClusterIds(const std::vector<int>& labels) {
    std::unordered_map<int, int> numbers;
    std::vector<int> remapped;
    remapped.reserve(labels.size());
    for (const int label : labels) {
        const auto [entry, inserted] = numbers.try_emplace(label, static_cast<int>(numbers.size()));
        remapped.push_back(entry->second);
    }
    return remapped;
}

}  // namespace Tervane
