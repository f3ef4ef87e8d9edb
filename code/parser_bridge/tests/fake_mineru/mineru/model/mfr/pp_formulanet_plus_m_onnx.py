"""The formula model's batch size, which the formula router pads short batches to."""
CPU_BATCH_SIZE = 4
