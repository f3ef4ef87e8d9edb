"""A fake of the data-model library: records with declared fields (in declaration order), extra
fields kept, model_dump() and model_copy(update=...)."""
import copy


class BaseModel:
    model_fields = {}

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        fields = {}
        for klass in reversed(cls.__mro__):
            for name in klass.__dict__.get("__annotations__", {}):
                fields[name] = None
        cls.model_fields = fields

    def __init__(self, **data):
        self._extra = {}
        for name in type(self).model_fields:
            setattr(self, name, data.pop(name) if name in data else copy.deepcopy(getattr(type(self), name, None)))
        self._extra = dict(data)

    def __getattr__(self, name):
        extra = self.__dict__.get("_extra", {})
        if name in extra:
            return extra[name]
        raise AttributeError(name)

    def model_dump(self):
        def dump(value):
            if isinstance(value, BaseModel):
                return value.model_dump()
            if isinstance(value, (list, tuple)):
                return [dump(item) for item in value]
            if isinstance(value, dict):
                return {key: dump(item) for key, item in value.items()}
            return value

        out = {name: dump(getattr(self, name)) for name in type(self).model_fields}
        out.update({name: dump(value) for name, value in self._extra.items()})
        return out

    def model_copy(self, update=None):
        other = copy.copy(self)
        other._extra = dict(self._extra)
        for name, value in (update or {}).items():
            setattr(other, name, value)
        return other
