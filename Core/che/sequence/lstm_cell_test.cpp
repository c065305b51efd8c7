/*
 * Tests for LSTMCell and LSTMGradients. One group checks the forward pass against the gate
 * equations written out by hand, exactly, for a single step and for whole sequences. Another
 * checks backward gradients against a summed record per step and against central differences of a
 * loss. The rest check seeding, gradient-helper arithmetic, zero gradients for steps that are not
 * kept, and the weight block's size and round trip. They also check that a bad shape or a
 * cut-short block is rejected and leaves the cell unchanged.
 */
#include "Core/che/sequence/lstm_cell.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

#include "Core/che/common/che_test_support.h"

namespace Korvalis::CHE {
namespace {

class LSTMCellTest : public ::testing::Test {
  protected:
    // Runs before every TEST_F here; the plain TEST for LSTMGradients does not go through it.
    void SetUp() override { testing::PinEnvironment(); }
};

// Draws n values uniformly in [-scale, scale) and advances `gen`, so every later draw depends on
// how many values earlier calls took.
Vector Random(std::mt19937& gen, std::size_t n, double scale = 1.0) {
    std::uniform_real_distribution<double> d(-scale, scale);
    Vector v(n);
    for (double& x : v) x = d(gen);
    return v;
}

// A fresh cell has zero hidden and cell state, so the U terms and the forget path drop out: c = i
// * g and h = tanh(c) * o.
TEST_F(LSTMCellTest, FreshCellStep) {
    LSTMCell cell(3, 2, FixedSeedSequence(7));
    const Vector x = {0.5, -1.0, 2.0};
    // Gate sum for unit j without hidden terms: bias first, then the three weighted inputs.
    auto pre = [&](const Matrix& W, const Vector& b, int j) {
        double s = b[j];
        for (int k = 0; k < 3; ++k) s += W[j][k] * x[k];
        return s;
    };
    Vector h = cell.Forward(x);
    ASSERT_EQ(h.size(), 2u);
    for (int j = 0; j < 2; ++j) {
        const double i = Sigmoid(pre(cell.W_input, cell.b_input, j));
        const double o = Sigmoid(pre(cell.W_output, cell.b_output, j));
        const double g = std::tanh(pre(cell.W_cell, cell.b_cell, j));
        EXPECT_NEAR(cell.cell_state[j], i * g, 1e-15);
        EXPECT_NEAR(h[j], std::tanh(i * g) * o, 1e-15);
    }
}

// A whole sequence gives, to the bit, the figures of the gate equations written out one gate
// row at a time (each sum: bias, inputs, then hidden units, in order): for widths that leave
// blocks of every size, inputs repeated from step to step, and weights changed in between.
TEST_F(LSTMCellTest, SequenceStepsMatchTheGateEquationsToTheBit) {
    for (const int n_h : {1, 4, 5, 21}) {
        SCOPED_TRACE(n_h);
        const int n_in = 7;
        // Seeded by the width, so each width draws its own inputs and replacement weights.
        std::mt19937 gen(static_cast<unsigned>(n_h));
        LSTMCell cell(n_in, n_h, FixedSeedSequence(3));
        const Vector same = Random(gen, n_in);
        // Steps 2 and 3 repeat the step before bit for bit, which takes Step's same_input path.
        // Steps 1 and 5 reuse `same` after a different input, so they do not.
        LSTMSequence xs = {Random(gen, n_in), same, same, same, Random(gen, n_in), same};
        for (int round = 0; round < 2; ++round) {
            // Round 1 writes U_forget and b_cell directly. Without MarkWeightsChanged,
            // ForwardSequence would keep its old packed layout while the reference below reads the
            // new members.
            if (round == 1) {
                for (auto& row : cell.U_forget) row = Random(gen, row.size(), 0.8);
                cell.b_cell = Random(gen, cell.b_cell.size(), 0.5);
                cell.MarkWeightsChanged();
            }
            Vector h(n_h, 0.0), c(n_h, 0.0);
            // Captures h by reference, so each call sees the hidden state left by the previous
            // step.
            auto pre = [&](const Matrix& W, const Matrix& U, const Vector& b, const Vector& x, int j) {
                double z = b[j];
                for (int k = 0; k < n_in; ++k) z += x[k] * W[j][k];
                for (int k = 0; k < n_h; ++k) z += h[k] * U[j][k];
                return z;
            };
            // Both the cell and the reference h and c start from zero each round.
            cell.ResetState();
            const LSTMSequence out = cell.ForwardSequence(xs, false);
            ASSERT_EQ(out.size(), xs.size());
            for (std::size_t t = 0; t < xs.size(); ++t) {
                // The new state goes into separate vectors, so every gate of every unit reads the
                // previous h and c.
                Vector next_h(n_h), next_c(n_h);
                for (int j = 0; j < n_h; ++j) {
                    const double i = Sigmoid(pre(cell.W_input, cell.U_input, cell.b_input, xs[t], j));
                    const double f = Sigmoid(pre(cell.W_forget, cell.U_forget, cell.b_forget, xs[t], j));
                    const double o = Sigmoid(pre(cell.W_output, cell.U_output, cell.b_output, xs[t], j));
                    const double g = std::tanh(pre(cell.W_cell, cell.U_cell, cell.b_cell, xs[t], j));
                    next_c[j] = i * g + f * c[j];
                    next_h[j] = std::tanh(next_c[j]) * o;
                }
                h = next_h;
                c = next_c;
                // EXPECT_EQ on vectors of doubles compares exactly, which makes this a bit-for-bit
                // check.
                EXPECT_EQ(out[t], h) << "step " << t << ", round " << round;
            }
            // One step at a time gives the same.
            cell.ResetState();
            // Forward after a reset must reproduce the sequence output exactly, step by step.
            for (std::size_t t = 0; t < xs.size(); ++t) EXPECT_EQ(cell.Forward(xs[t]), out[t]);
        }
    }
}

TEST_F(LSTMCellTest, SeedsAndScale) {
    // a and b share a seed, so all their weights match; c's different seed must give a different
    // W_input.
    LSTMCell a(4, 3, FixedSeedSequence(1)), b(4, 3, FixedSeedSequence(1)), c(4, 3, FixedSeedSequence(2));
    EXPECT_EQ(a.W_input, b.W_input);
    EXPECT_EQ(a.b_cell, b.b_cell);
    EXPECT_NE(a.W_input, c.W_input);
    // Biases are a hundredth of a Glorot draw.
    for (double v : a.b_input) EXPECT_LT(std::fabs(v), 0.1);
}

// Working back through time straight into a running sum gives the figures of one record per
// step summed afterwards, to the bit, including steps that are not kept and a sum of another shape.
TEST_F(LSTMCellTest, BackwardIntoEqualsBackwardRecordsSummed) {
    std::mt19937 gen(11);
    LSTMCell cell(5, 4, FixedSeedSequence(9));
    // Three kept steps, so only timesteps 0, 1 and 2 have records.
    for (int t = 0; t < 3; ++t) cell.ForwardWithCache(Random(gen, 5), true);
    // Steps 7 and -1 are not kept. Step 0 comes right after 7, so it receives the all-zero dh and
    // dc that step 7 hands back.
    const std::vector<int> steps = {2, 1, 7, 0, -1};
    // Width 3 shapes the running sum more narrowly than the cell's 5 inputs; both paths must still
    // agree exactly.
    for (int accInputs : {5, 3}) {
        SCOPED_TRACE(accInputs == 5 ? "sum shaped for the cell" : "narrower sum");
        LSTMGradients summed, direct;
        summed.Initialize(accInputs, 4);
        direct.Initialize(accInputs, 4);
        Vector dh = Random(gen, 4), dc = Random(gen, 4);
        // These start empty, so the equality checks also require BackwardInto to size them.
        Vector dhPrev, dcPrev, dx;
        for (int t : steps) {
            LSTMGradients g = cell.Backward(dh, dc, t);
            summed.Accumulate(g);
            cell.BackwardInto(dh, dc, t, direct, dhPrev, dcPrev, dx);
            EXPECT_EQ(dhPrev, g.dh_prev) << t;
            EXPECT_EQ(dcPrev, g.dc_prev) << t;
            EXPECT_EQ(dx, g.dx) << t;
            // Each step's previous-state gradients become the incoming gradients of the next step
            // worked on.
            dh = g.dh_prev;
            dc = g.dc_prev;
        }
        // Pointers to members walk every weight block; exact equality again.
        for (auto block : {&LSTMGradients::dW_input, &LSTMGradients::dW_forget, &LSTMGradients::dW_output,
                           &LSTMGradients::dW_cell, &LSTMGradients::dU_input, &LSTMGradients::dU_forget,
                           &LSTMGradients::dU_output, &LSTMGradients::dU_cell})
            EXPECT_EQ(direct.*block, summed.*block);
        for (auto block : {&LSTMGradients::db_input, &LSTMGradients::db_forget, &LSTMGradients::db_output,
                           &LSTMGradients::db_cell})
            EXPECT_EQ(direct.*block, summed.*block);
    }
}

TEST_F(LSTMCellTest, BackwardOutsideTheCacheGivesShapedZeros) {
    LSTMCell cell(3, 2, FixedSeedSequence(3));
    cell.ForwardWithCache({1, 2, 3}, true);
    // With use_cache false the step runs but leaves no record, so only one step is kept.
    cell.ForwardWithCache({1, 2, 3}, false);  // not kept
    EXPECT_EQ(cell.CacheSize(), 1u);
    // -1 and 5 lie outside the cache, and 1 is the step that was not kept; each must give zeros
    // shaped 2 by 3.
    for (int t : {-1, 1, 5}) {
        LSTMGradients g = cell.Backward({1, 1}, {1, 1}, t);
        ASSERT_EQ(g.dW_input.size(), 2u);
        ASSERT_EQ(g.dW_input[0].size(), 3u);
        EXPECT_EQ(g.dx, Vector(3, 0.0));
        EXPECT_EQ(g.dh_prev, Vector(2, 0.0));
    }
    // ResetState empties the cache, so even step 0 then yields zeros.
    cell.ResetState();
    LSTMGradients g = cell.Backward({1, 1}, {1, 1}, 0);
    EXPECT_EQ(g.db_input, Vector(2, 0.0));
    EXPECT_EQ(cell.hidden_state, Vector(2, 0.0));
}

TEST(LSTMGradientsTest, InitializeClipAccumulate) {
    LSTMGradients g;
    g.Initialize(3, 2);
    EXPECT_EQ(g.dW_forget.size(), 2u);
    EXPECT_EQ(g.dW_forget[1].size(), 3u);
    EXPECT_EQ(g.dU_cell.size(), 2u);
    EXPECT_EQ(g.dU_cell[0].size(), 2u);
    EXPECT_EQ(g.db_output.size(), 2u);
    EXPECT_EQ(g.dx.size(), 3u);

    g.dW_input[0] = {7.2, -9.0, 3.0};
    g.dx = {8, -8, 1};
    // Clip limits only the W, U and b blocks: 7.2 becomes 5.0 and -9.0 becomes -5.0, while dx
    // keeps 8 and -8.
    g.Clip(5.0);
    EXPECT_EQ(g.dW_input[0], (Vector{5.0, -5.0, 3.0}));
    EXPECT_EQ(g.dx, (Vector{8, -8, 1}));

    LSTMGradients other;
    other.Initialize(3, 2);
    other.dU_output[1][1] = 2.5;
    other.db_cell[0] = -1;
    other.dx = {100, 100, 100};
    other.dh_prev = {9, 9};
    // Added twice: 2.5 becomes 5.0 and -1 becomes -2. dx and dh_prev are not accumulated, so they
    // keep their old values.
    g.Accumulate(other);
    g.Accumulate(other);
    EXPECT_EQ(g.dU_output[1][1], 5.0);
    EXPECT_EQ(g.db_cell[0], -2.0);
    EXPECT_EQ(g.dx, (Vector{8, -8, 1}));
    EXPECT_EQ(g.dh_prev, (Vector{0, 0}));
    g.Zero();
    EXPECT_EQ(g.dU_output[1][1], 0.0);
    EXPECT_EQ(g.dW_input[0].size(), 3u);
}

// Loss L = sum over steps of w_t . h_t for a fixed random projection w; the cell's gradients,
// chained step by step through dh_prev and dc_prev, must match central differences.
TEST_F(LSTMCellTest, BackpropagationThroughTimeMatchesFiniteDifferences) {
    const int n_in = 3, n_h = 4, T = 5;
    std::mt19937 gen(11);
    LSTMCell cell(n_in, n_h, FixedSeedSequence(5));
    // Larger weights make the gates leave their linear region.
    for (Matrix* m : {&cell.W_input, &cell.W_forget, &cell.W_output, &cell.W_cell, &cell.U_input,
                      &cell.U_forget, &cell.U_output, &cell.U_cell})
        for (auto& row : *m) row = Random(gen, row.size(), 0.8);
    for (Vector* b : {&cell.b_input, &cell.b_forget, &cell.b_output, &cell.b_cell})
        *b = Random(gen, b->size(), 0.5);
    LSTMSequence xs(T);
    for (auto& x : xs) x = Random(gen, n_in);
    LSTMSequence ws(T);
    for (auto& w : ws) w = Random(gen, n_h);

    // Reruns the whole sequence from zero state, so a perturbed weight or input affects every
    // later step.
    auto loss = [&]() {
        cell.ResetState();
        double L = 0;
        for (int t = 0; t < T; ++t) {
            Vector h = cell.Forward(xs[t]);
            for (int j = 0; j < n_h; ++j) L += ws[t][j] * h[j];
        }
        return L;
    };

    cell.ResetState();
    for (const auto& x : xs) cell.ForwardWithCache(x, true);
    LSTMGradients total;
    total.Initialize(n_in, n_h);
    LSTMSequence dxs(T);
    Vector dh(n_h, 0.0), dc(n_h, 0.0);
    // Works back from the last step. dL/dh_t is w_t plus what flows back from step t + 1; at T - 1
    // nothing flows back yet, so dh and dc start at zero.
    for (int t = T - 1; t >= 0; --t) {
        for (int j = 0; j < n_h; ++j) dh[j] += ws[t][j];
        LSTMGradients g = cell.Backward(dh, dc, t);
        total.Accumulate(g);
        dxs[t] = g.dx;
        dh = g.dh_prev;
        dc = g.dc_prev;
    }

    // Central differences have error on the order of eps squared. The tolerance is 1e-7 absolute
    // plus 1e-5 relative.
    const double eps = 1e-6;
    // Perturbs the parameter in place, then restores it exactly from `keep` so later checks see
    // the original model.
    auto check = [&](double& param, double analytic, const char* what) {
        const double keep = param;
        param = keep + eps;
        const double up = loss();
        param = keep - eps;
        const double down = loss();
        param = keep;
        const double numeric = (up - down) / (2 * eps);
        EXPECT_NEAR(analytic, numeric, 1e-7 + 1e-5 * std::fabs(numeric)) << what;
    };
    struct M {
        Matrix* p;
        const Matrix* g;
        const char* name;
    } mats[] = {
        {&cell.W_input, &total.dW_input, "W_input"},    {&cell.W_forget, &total.dW_forget, "W_forget"},
        {&cell.W_output, &total.dW_output, "W_output"}, {&cell.W_cell, &total.dW_cell, "W_cell"},
        {&cell.U_input, &total.dU_input, "U_input"},    {&cell.U_forget, &total.dU_forget, "U_forget"},
        {&cell.U_output, &total.dU_output, "U_output"}, {&cell.U_cell, &total.dU_cell, "U_cell"}};
    for (auto& m : mats)
        for (std::size_t r = 0; r < m.p->size(); ++r)
            for (std::size_t c = 0; c < (*m.p)[r].size(); ++c) check((*m.p)[r][c], (*m.g)[r][c], m.name);
    struct V {
        Vector* p;
        const Vector* g;
        const char* name;
    } vecs[] = {{&cell.b_input, &total.db_input, "b_input"},
                {&cell.b_forget, &total.db_forget, "b_forget"},
                {&cell.b_output, &total.db_output, "b_output"},
                {&cell.b_cell, &total.db_cell, "b_cell"}};
    for (auto& v : vecs)
        for (std::size_t i = 0; i < v.p->size(); ++i) check((*v.p)[i], (*v.g)[i], v.name);
    // Inputs are checked the same way; `loss` reads xs by reference, so perturbing xs[t][k]
    // changes its result.
    for (int t = 0; t < T; ++t)
        for (int k = 0; k < n_in; ++k) check(xs[t][k], dxs[t][k], "input");
}

TEST_F(LSTMCellTest, WeightBlockRoundTripAndRejects) {
    LSTMCell a(3, 2, FixedSeedSequence(1)), b(3, 2, FixedSeedSequence(2));
    ByteWriter w;
    a.WriteWeights(w);
    // Two int32 shape fields (8 bytes), then 4 * 2 * 3 + 4 * 2 * 2 + 4 * 2 = 48 doubles, for 392
    // bytes in all.
    EXPECT_EQ(w.Size(), 8u + 8u * (4 * 2 * 3 + 4 * 2 * 2 + 4 * 2));
    {
        ByteReader r(w.Data());
        b.ReadWeights(r);
        EXPECT_TRUE(r.AtEnd());
        EXPECT_EQ(a.W_cell, b.W_cell);
        EXPECT_EQ(a.U_forget, b.U_forget);
        EXPECT_EQ(a.b_output, b.b_output);
    }
    // Hidden size 3 does not match the stored 2 by 3 block; its W_input must stay unchanged after
    // the throw.
    LSTMCell other(3, 3, FixedSeedSequence(3));
    const Matrix before = other.W_input;
    ByteReader r(w.Data());
    try {
        other.ReadWeights(r);
        FAIL() << "shape mismatch accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "LSTM weight dimensions mismatch during load");
    }
    LSTMCell c(3, 2, FixedSeedSequence(4));
    const Matrix c_before = c.W_input;
    // Dropping the last byte cuts the final bias value short; c must keep its weights.
    std::string cut = w.Data().substr(0, w.Size() - 1);
    ByteReader short_reader(cut);
    EXPECT_THROW(c.ReadWeights(short_reader), std::runtime_error);
    EXPECT_EQ(c.W_input, c_before);
    EXPECT_EQ(other.W_input, before);
}

}  // namespace
}  // namespace Korvalis::CHE
