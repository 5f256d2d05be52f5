import { type ReactNode, useLayoutEffect, useRef } from 'react';

export interface FormErrorProps {
  /** The message; nothing is shown without one. */
  message: string | null | undefined;
  /** The line's class: the form's own look for its messages. */
  className?: string;
  /** Shown before the message. */
  icon?: ReactNode;
  testId?: string;
}

/**
 * The message a form answers with when it is sent and refused. It stands where the form puts it,
 * often below the fields, and a form taller than its dialog or its page scrolls there: so it is
 * brought into view whenever it appears or changes, or the user, looking at the button just
 * pressed, would see nothing happen.
 */
export function FormError({ message, className = 'vk-form-error', icon, testId }: FormErrorProps) {
  const line = useRef<HTMLParagraphElement>(null);
  useLayoutEffect(() => {
    // Only as far as needed: a message already in view keeps the form where it is.
    if (message) line.current?.scrollIntoView?.({ block: 'nearest', inline: 'nearest' });
  }, [message]);
  if (!message) return null;
  return (
    <p ref={line} className={className} role="alert" data-testid={testId}>
      {icon ? <>{icon} </> : null}
      {message}
    </p>
  );
}
