"""What Python's `re` gives for one compiled pattern on a list of subjects, in the case layout the
C++ pattern-table tests read: every match's span and groups, and optionally whether the whole
subject matches. Imported by the golden scripts beside it."""


def pattern_cases(compiled, subjects, fullmatch=False):
    cases = []
    for index, subject in enumerate(subjects):
        case = {"subject": index, "finditer": [[m.start(), m.end()] + list(m.groups()) for m in compiled.finditer(subject)]}
        if fullmatch:
            case["fullmatch"] = compiled.fullmatch(subject) is not None
        cases.append(case)
    return cases
